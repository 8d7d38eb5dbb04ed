/*
 * Writes a brief's product ids into PRODUCTS.json and edits a site's index.html pages so that they
 * load a checkout script and their buy buttons carry an id. bind_cobuild_commerce chooses the ids
 * and must write the file before it calls ensure_commerce_hooks, because that step takes its id
 * from the file and not from an argument. A page then travels from website_entry_pages through
 * read_entry_page and hook_page_text, and is written back only when its text changed. The open
 * folder handle inside EntryPage serves both the read and the write.
 */
#include "publish/commerce.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "platform/os_error.hpp"
#include "publish/files.hpp"
#include "publish/pattern.hpp"
#include "core/json_depth.hpp"

namespace varnel::publish {

namespace fs = std::filesystem;

namespace {

// Matched as bare, case-sensitive substrings anywhere in a page, quoted or not. None of them
// contains another, so one replacement does not use up part of a longer entry.
constexpr std::string_view kPlaceholders[] = {"prod_REPLACE_ME", "PRODUCT_ID_REPLACE_ME", "YOUR_PRODUCT_ID",
                                              "prod_placeholder", "REPLACE_PRODUCT_ID"};

// Matches only an empty value, with either kind of quote, so a field that already holds an id is
// left alone. The static is built on first use and shared by later calls.
const Pattern& empty_product_id_camel() {
  static const Pattern p(R"(productId\s*:\s*['"]['"])");
  return p;
}
const Pattern& empty_product_id_snake() {
  static const Pattern p(R"(product_id\s*:\s*['"]['"])");
  return p;
}
// Group 0 is the attribute text and group 1 the label. The label must begin with one of the listed
// words and hold no tag: "Buy now" matches, while a label wrapped in a span does not.
const Pattern& buy_button() {
  static const Pattern p(R"((?i)<button([^>]*)>(\s*(?:Reserve|Buy|Shop now|Purchase|Add to cart)[^<]*)</button>)");
  return p;
}

// Literal, so a "$" or "\" of an id is written as it stands.
// Built into a new text: replacing in place moves the whole tail once per occurrence.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = text.find(from);
  if (at == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  // The search resumes in the source text after the last match, so a replacement that itself
  // contains the placeholder is not scanned again and the loop ends.
  for (; at != std::string::npos; at = text.find(from, copied)) {
    out.append(text, copied, at - copied);
    out += to;
    copied = at + from.size();
  }
  out.append(text, copied);
  return out;
}

// A button that already has a handler or a product id keeps its attributes and label, which also
// makes a second pass over the same page harmless to it.
void rewrite_buttons(std::string& text, std::string_view id) {
  buy_button().replace_in(text, [&](const Match& m) {
    std::string_view attrs = m.groups[0].value_or("");
    std::string_view label = m.groups[1].value_or("");
    if (contains_text(attrs, "onclick") || contains_text(attrs, "data-product-id"))
      return fmt::format("<button{}>{}</button>", attrs, label);
    std::string handler =
        fmt::format(" onclick=\"TMCommerce.checkout.redirect({{ productId: '{}' }}); return false;\"", id);
    // With id p1, a button with class="a" and label "Buy now" keeps both and gains
    // data-product-id="p1" and the redirect handler. The id sits in single quotes inside a
    // double-quoted attribute, so it must contain neither.
    return fmt::format("<button{} data-product-id=\"{}\"{}>{}</button>", attrs, id, handler, label);
  });
}

}  // namespace

// Plain ASCII ranges are compared so that the locale and bytes above 127 have no say. An empty id
// is refused.
bool is_bindable_product_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// The order of the sources sets the order of the ids, and the first becomes the primary product:
// product.id, then product_id, then listed brand products. With "a" in both of the first two and a
// listed "b", the result is a, b.
ProductChoice choose_product_ids(const json& brief) {
  ProductChoice out;
  std::vector<std::string> seen;  // every id met, bindable or not, so a repeat is not counted twice
  auto take = [&](const json* v) {
    if (!v || !v->is_string()) return;
    const std::string& id = v->get_ref<const std::string&>();
    if (id.empty() || std::find(seen.begin(), seen.end(), id) != seen.end()) return;
    seen.push_back(id);
    if (is_bindable_product_id(id))
      out.ids.push_back(id);
    else
      ++out.skipped;
  };
  auto member = [](const json& obj, const char* key) -> const json* {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
  };
  if (const json* product = member(brief, "product")) take(member(*product, "id"));
  take(member(brief, "product_id"));
  const json* products = member(brief, "brand_products");
  if (products && products->is_array()) {
    for (const json& p : *products) {
      const json* status = member(p, "status");
      if (status && status->is_string() && status->get_ref<const std::string&>() == "listed") take(member(p, "id"));
    }
    // Unlisted products count only when nothing bindable was found so far. This second walk meets
    // listed items again, and the seen list keeps them from raising the skipped count twice.
    if (out.ids.empty())
      for (const json& p : *products) take(member(p, "id"));
  }
  // Cut after collection, so the primary id at the front stays and skipped still covers the whole
  // brief.
  if (out.ids.size() > 3) out.ids.resize(3);
  return out;
}

// The strings come back unchecked; a caller must test them with is_bindable_product_id before
// writing one into a page.
Result<std::vector<std::string>> read_cobuild_products(const fs::path& folder) {
  std::vector<std::string> out;
  VR_TRY(dir, open_folder(folder));
  VR_TRY(text, read_own_file(dir.get(), "PRODUCTS.json", kOwnFileCap, "PRODUCTS.json"));
  if (!text) return out;
  json doc = parse_json(*text, false);
  if (!doc.is_object()) return out;
  auto it = doc.find("product_ids");
  if (it == doc.end() || !it->is_array()) return out;
  for (const json& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

Result<std::vector<EntryPage>> website_entry_pages(const fs::path& workspace) {
  VR_TRY(root, open_folder(workspace));
  std::vector<EntryPage> out;
  for (std::string_view rel : {"deliver", "", "template"}) {
    VR_TRY(dir, find_own_folder(root.get(), rel));
    if (!dir) continue;
    const std::string shown = rel.empty() ? "index.html" : std::string(rel) + "/index.html";
    struct stat st {};
    // Without AT_SYMLINK_NOFOLLOW the link's target would be examined and the link test below
    // could not succeed.
    if (::fstatat(dir->get(), "index.html", &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // One linked page fails the whole call, including pages already collected.
    if (S_ISLNK(st.st_mode)) return fail(link_refusal(shown));
    if (!S_ISREG(st.st_mode)) continue;
    out.push_back({workspace / shown, std::move(*dir), shown});
  }
  return out;
}

Result<std::string> read_entry_page(const EntryPage& page) {
  VR_TRY(text, read_own_file(page.dir.get(), "index.html", kPageCap, page.shown));
  // The page was present when it was listed but may have been removed since, so absence is an
  // error here.
  if (!text) return platform::os_fail(ENOENT);
  if (!utf8::valid(*text)) return fail("stream did not contain valid UTF-8");
  return std::move(*text);
}

std::string insert_before_body_end(std::string_view page, std::string_view snippet) {
  // The last "</body>" in any case, found without a lower-cased copy of the page.
  constexpr std::string_view kEnd = "</body>";
  std::size_t at = std::string::npos;
  // Starts at the last position where the whole tag still fits: a 10-byte page gives i = 3 first,
  // as 3 + 7 = 10. A page shorter than the tag gives no pass, so page[i + k] stays in range.
  for (std::size_t i = page.size() >= kEnd.size() ? page.size() - kEnd.size() + 1 : 0; i-- > 0;) {
    if (page[i] != '<') continue;
    std::size_t k = 0;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    while (k < kEnd.size() && lower(page[i + k]) == kEnd[k]) ++k;
    if (k == kEnd.size()) {
      at = i;
      break;
    }
  }
  // A page without a closing body tag still gets the snippet, at its very end.
  if (at == std::string::npos) return std::string(page) + "\n" + std::string(snippet);
  std::string out;
  out.reserve(page.size() + snippet.size());
  out.append(page.substr(0, at));
  out += snippet;
  out += page.substr(at);
  return out;
}

std::string commerce_init_snippet() {
  return fmt::format(
      "\n<script>\n  const STOREFRONT_KEY = '{}';\n  if (window.TMCommerce) {{\n"
      "    TMCommerce.init({{ storefrontKey: STOREFRONT_KEY }});\n  }}\n</script>\n",
      kStorefrontKeyPlaceholder);
}

// The script tag comes before the init block because that block tests window.TMCommerce when it
// runs.
std::string commerce_script_snippet(std::string_view api_base) {
  return fmt::format("\n<script src=\"{}/sdk/tm-commerce.js\"></script>", api_base) + commerce_init_snippet();
}

std::string hook_page_text(std::string_view page, std::string_view product_id, std::string_view api_base) {
  std::string text(page);
  if (!product_id.empty()) {
    for (auto ph : kPlaceholders) text = replace_all(std::move(text), ph, product_id);
    std::string camel = fmt::format("productId: '{}'", product_id);
    std::string snake = fmt::format("product_id: '{}'", product_id);
    empty_product_id_camel().replace_in(text, [&](const Match&) { return camel; });
    empty_product_id_snake().replace_in(text, [&](const Match&) { return snake; });
    rewrite_buttons(text, product_id);
  }
  // This snippet brings the init block too, so the next test matters only for a page that already
  // mentioned tm-commerce.
  if (!contains_text(text, "tm-commerce")) text = insert_before_body_end(text, commerce_script_snippet(api_base));
  if (!contains_text(text, "TMCommerce.init") && !contains_text(text, "TMCommerce.checkout"))
    text = insert_before_body_end(text, commerce_init_snippet());
  return text;
}

Result<std::size_t> ensure_commerce_hooks(const fs::path& workspace, std::string_view api_base) {
  // PRODUCTS.json may be edited by the agent: its first id that is safe to write is bound.
  VR_TRY(ids, read_cobuild_products(workspace));
  std::string product_id;
  for (const auto& id : ids)
    if (is_bindable_product_id(id)) {
      product_id = id;
      break;
    }
  VR_TRY(pages, website_entry_pages(workspace));
  std::size_t count = 0;
  for (const EntryPage& page : pages) {
    auto text = read_entry_page(page);
    if (!text) return fail(fmt::format("Read {}: {}", path_text(page.path), text.error()));
    std::string next = hook_page_text(*text, product_id, api_base);
    // An unchanged page is not written but is still counted. If a later page fails, the earlier
    // ones keep their edits.
    if (next != *text) {
      if (auto w = write_own_file(page.dir.get(), "index.html", next); !w)
        return fail(fmt::format("Write {}: {}", path_text(page.path), w.error()));
    }
    ++count;
  }
  return count;
}

Result<std::string> bind_cobuild_commerce(const fs::path& workspace, const json& brief, std::string_view api_base) {
  ProductChoice choice = choose_product_ids(brief);
  json doc = json::object();
  doc["note"] = kProductsNote;
  // Written as null when no id was bindable, so the key is present in either case.
  doc["primary_product_id"] = choice.ids.empty() ? json(nullptr) : json(choice.ids.front());
  doc["product_ids"] = choice.ids;
  VR_TRY(root, open_folder(workspace));
  if (auto w = write_own_file(root.get(), "PRODUCTS.json", doc.dump(2)); !w)
    return fail("Write PRODUCTS.json: " + w.error());
  VR_TRY(pages, ensure_commerce_hooks(workspace, api_base));
  std::string summary =
      choice.ids.empty()
          ? fmt::format("Commerce hooks ensured in {} page(s) — no brief product to bind", pages)
          : fmt::format("Bound {} product(s) into checkout buttons ({} page(s))", choice.ids.size(), pages);
  if (choice.skipped > 0)
    summary += fmt::format("; skipped {} product id(s) not made of letters, digits, \"_\" and \"-\"", choice.skipped);
  return summary;
}

}  // namespace varnel::publish
