/*
 * Filters a page in one left-to-right scan, copying the input to the output and leaving out
 * attributes and CSS pieces that point at remote URLs. `drop_remote_loads` walks the tags,
 * `read_attribute` cuts out each value, `decode_references` turns it into the text a browser would
 * see, and `remote_url` judges it. Style attributes and <style> bodies go through
 * `drop_remote_css`. No tree is built, so markup that is not changed keeps its exact bytes.
 */
#include <string>
#include <string_view>

#include "assets/convert.hpp"
#include "core/html_text.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace varnel::assets {

namespace {

// These are HTML's five whitespace characters; unlike `isspace`, the vertical tab is not among
// them.
bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
// A NUL ends a name too, and the attribute loop then copies it as a stray character.
bool is_html_name_char(char c) {
  return c && !is_html_space(c) && c != '>' && c != '/' && c != '=' && c != '"' && c != '\'';
}

// The character references a browser decodes before it reads a URL: numeric ones and
// the few named ones that can spell a scheme or a slash.
std::string decode_references(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size();) {
    if (v[i] != '&') {
      out += v[i++];
      continue;
    }
    const auto semi = v.find(';', i);
    // At most 11 characters may stand between "&" and ";". The limit keeps a plain ampersand, as
    // in a query string, from pairing with a distant semicolon.
    if (semi == std::string_view::npos || semi - i > 12) {
      out += v[i++];
      continue;
    }
    std::string_view name = v.substr(i + 1, semi - i - 1);
    std::string named;
    if (!name.empty() && name[0] == '#') {
      std::uint32_t cp = 0;
      const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
      // At least one digit is needed, so "&#;" and "&#x;" stay as text.
      bool okay = name.size() > (hex ? 2u : 1u);
      for (char c : name.substr(hex ? 2 : 1)) {
        int d = c >= '0' && c <= '9'          ? c - '0'
                : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                              : -1;
        // The range is tested before each multiplication, so `cp` never exceeds 0x10FFFF * 16 + 15
        // and cannot wrap in 32 bits, however many digits follow. Example: "&#x2F;" gives 2, then
        // 2 * 16 + 15 = 47, which is "/".
        if (d < 0 || cp > 0x10FFFF) okay = false;
        if (!okay) break;
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
      }
      if (okay && cp <= 0x10FFFF) utf8::append(named, static_cast<char32_t>(cp));
    } else {
      static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
          {"amp", "&"}, {"quot", "\""}, {"apos", "'"}, {"lt", "<"},       {"gt", ">"},    {"colon", ":"},
          {"sol", "/"}, {"bsol", "\\"}, {"Tab", "\t"}, {"NewLine", "\n"}, {"period", "."}};
      for (const auto& [n, t] : kNamed)
        if (name == n) named = t;
    }
    // Not a known reference: only the "&" is copied and the scan resumes right after it, so
    // "&&#47;" still becomes "&/".
    if (named.empty()) {
      out += v[i++];
      continue;
    }
    out += named;
    i = semi + 1;
  }
  return out;
}

// True when a browser would fetch this URL from the network: http, https or ftp, or a
// protocol-relative "//host" (either slash written as a backslash). Tabs and line breaks
// inside a URL are dropped and leading blanks trimmed, as a browser does.
bool remote_url(std::string_view raw) {
  std::string u;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') u += c;
  // The cast matters where `char` is signed: UTF-8 bytes from 0x80 up would be negative and be
  // trimmed as blanks.
  std::size_t start = 0;
  while (start < u.size() && static_cast<unsigned char>(u[start]) <= 0x20) ++start;
  std::string_view t = std::string_view(u).substr(start);
  auto slash = [](char c) { return c == '/' || c == '\\'; };
  if (t.size() >= 2 && slash(t[0]) && slash(t[1])) return true;
  // Six characters hold the longest prefix, "https:". The colon is part of the test, so a relative
  // path such as "https/logo.png" stays local.
  const std::string low = ascii_lower(t.substr(0, 6));
  return low.starts_with("http:") || low.starts_with("https:") || low.starts_with("ftp:");
}

// One remote candidate condemns the whole list. Each piece may keep its leading blank and its "2x"
// descriptor, since `remote_url` trims the front and looks only at the beginning.
bool remote_srcset(std::string_view v) {
  for (std::size_t at = 0; at <= v.size();) {
    auto comma = v.find(',', at);
    if (comma == std::string_view::npos) comma = v.size();
    if (remote_url(v.substr(at, comma - at))) return true;
    // After the last piece `comma` is the size, so `at` becomes size + 1 and the loop ends.
    at = comma + 1;
  }
  return false;
}

// CSS with every remote url(…) turned into "none" and every remote @import dropped.
std::string drop_remote_css(std::string_view css) {
  std::string out;
  // Used only for matching, at the same index as `css`; this relies on lower-casing ASCII leaving
  // the length unchanged.
  const std::string low = ascii_lower(css);
  std::size_t i = 0;
  while (i < css.size()) {
    if (low.compare(i, 4, "url(") == 0) {
      const auto close = css.find(')', i + 4);
      // An unclosed "url(" runs to the end of the text. Example: "a{background:url('//h/x.png')}"
      // becomes "a{background:none}", with `i` landing just past the ")".
      const std::size_t end = close == std::string_view::npos ? css.size() : close + 1;
      std::string_view arg = css.substr(i + 4, (close == std::string_view::npos ? css.size() : close) - i - 4);
      std::size_t a = 0;
      while (a < arg.size() && (is_html_space(arg[a]) || arg[a] == '"' || arg[a] == '\'')) ++a;
      if (remote_url(arg.substr(a))) {
        out += "none";
        i = end;
        continue;
      }
    } else if (low.compare(i, 7, "@import") == 0) {
      // The rule is taken up to and including the next ";", or to the end of the text when there
      // is none.
      const auto semi = css.find(';', i);
      const std::size_t end = semi == std::string_view::npos ? css.size() : semi + 1;
      std::string_view rule = css.substr(i + 7, end - i - 7);
      std::size_t a = 0;
      while (a < rule.size() && (is_html_space(rule[a]) || rule[a] == '"' || rule[a] == '\'')) ++a;
      std::string_view target = rule.substr(a);
      // Covers both spellings, @import "x" and @import url("x"), by stripping the wrapper before
      // the URL is judged.
      if (ascii_lower(target.substr(0, 4)) == "url(") {
        target.remove_prefix(4);
        while (!target.empty() && (is_html_space(target.front()) || target.front() == '"' || target.front() == '\''))
          target.remove_prefix(1);
      }
      if (remote_url(target)) {
        i = end;
        continue;
      }
    }
    // A local match also lands here: one character is copied and the scan goes on inside the
    // construct.
    out += css[i++];
  }
  return out;
}

// Attributes whose value a browser loads as it shows the page. `href` loads on every
// element but a link one follows (<a>, <area>): <link> stylesheets, <base>, SVG images.
bool loads_url(std::string_view tag, std::string_view attr) {
  // Both names must already be lower case, as `drop_remote_loads` and `read_attribute` make them.
  // "srcset" is absent because it holds several URLs and has its own test.
  if (attr == "src" || attr == "lowsrc" || attr == "dynsrc" || attr == "background" || attr == "poster" ||
      attr == "data" || attr == "codebase" || attr == "archive")
    return true;
  if (attr == "href" || attr == "xlink:href") return tag != "a" && tag != "area";
  return false;
}

struct Attribute {
  std::string name;  // lower case
  // A view into the page, with quotes removed and references not yet decoded; it is valid only
  // while the page's text is.
  std::string_view value;
  bool has_value = false;
  std::size_t end = 0;  // just past the attribute
};

// The attribute whose name spans [name_start, name_end): "=" and a quoted or bare value
// when one follows.
Attribute read_attribute(std::string_view html, std::size_t name_start, std::size_t name_end) {
  Attribute a{ascii_lower(html.substr(name_start, name_end - name_start)), {}, false, name_end};
  std::size_t k = name_end;
  while (k < html.size() && is_html_space(html[k])) ++k;
  // Without "=", `end` stays at the name's end, so blanks already skipped are left for the next
  // attribute to copy.
  if (k >= html.size() || html[k] != '=') return a;
  ++k;
  while (k < html.size() && is_html_space(html[k])) ++k;
  a.has_value = true;
  if (k < html.size() && (html[k] == '"' || html[k] == '\'')) {
    const auto close = html.find(html[k], k + 1);
    // A quote that is never closed takes the rest of the page as its value.
    const std::size_t stop = close == std::string_view::npos ? html.size() : close;
    a.value = html.substr(k + 1, stop - k - 1);
    a.end = close == std::string_view::npos ? html.size() : close + 1;
    return a;
  }
  // A bare value ends at whitespace or ">", not at "/": in "src=//h/x/>" it is "//h/x/".
  const std::size_t vs = k;
  while (k < html.size() && !is_html_space(html[k]) && html[k] != '>') ++k;
  a.value = html.substr(vs, k - vs);
  a.end = k;
  return a;
}

}  // namespace

std::string drop_remote_loads(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  std::size_t i = 0;
  while (i < html.size()) {
    if (html.compare(i, 4, "<!--") == 0) {
      // Comments are copied whole, so tags written inside them are not examined as tags.
      const auto end = html.find("-->", i + 4);
      const std::size_t stop = end == std::string_view::npos ? html.size() : end + 3;
      out.append(html.substr(i, stop - i));
      i = stop;
      continue;
    }
    // Only "<" before an ASCII letter opens a tag; "</p>", "<!DOCTYPE" and "a < b" are copied as
    // plain characters.
    const bool tag_start = html[i] == '<' && i + 1 < html.size() &&
                           ((html[i + 1] >= 'a' && html[i + 1] <= 'z') || (html[i + 1] >= 'A' && html[i + 1] <= 'Z'));
    if (!tag_start) {
      out += html[i++];
      continue;
    }
    std::size_t j = i + 1;
    while (j < html.size() && is_html_name_char(html[j])) ++j;
    const std::string tag = ascii_lower(html.substr(i + 1, j - i - 1));
    out.append(html.substr(i, j - i));
    // Attributes up to the tag's end; each copied unless it loads a remote URL.
    while (j < html.size() && html[j] != '>') {
      const std::size_t attr_start = j;
      while (j < html.size() && (is_html_space(html[j]) || html[j] == '/')) ++j;
      const std::size_t name_start = j;
      while (j < html.size() && is_html_name_char(html[j])) ++j;
      if (j == name_start) {
        // Stepping over the character is what keeps the loop moving, since no name was read here.
        if (j < html.size() && html[j] != '>') ++j;  // a stray quote or '='
        out.append(html.substr(attr_start, j - attr_start));
        continue;
      }
      const Attribute a = read_attribute(html, name_start, j);
      j = a.end;
      if (!a.has_value) {
        out.append(html.substr(attr_start, j - attr_start));
        continue;
      }
      const std::string decoded = decode_references(a.value);
      if ((loads_url(tag, a.name) && remote_url(decoded)) || (a.name == "srcset" && remote_srcset(decoded))) continue;
      if (a.name == "style") {
        const std::string css = drop_remote_css(decoded);
        // Only changed CSS is rewritten. It is in decoded form by now, so it must be escaped
        // again, and it gets double quotes whatever the source used.
        if (css != decoded) {
          out.append(html.substr(attr_start, name_start - attr_start));
          out += "style=\"" + html_escape_attribute(css) + "\"";
          continue;
        }
      }
      out.append(html.substr(attr_start, j - attr_start));
    }
    if (j < html.size()) out += html[j++];
    i = j;
    // A style element's body is raw text in HTML, so its references are not decoded. The scan
    // resumes at "</style", which is then copied as ordinary text; without an end tag the body is
    // the rest of the page.
    if (tag == "style") {
      const std::string low = ascii_lower(html.substr(i));
      auto end = low.find("</style");
      const std::size_t stop = end == std::string::npos ? html.size() : i + end;
      out += drop_remote_css(html.substr(i, stop - i));
      i = stop;
    }
  }
  return out;
}

}  // namespace varnel::assets
