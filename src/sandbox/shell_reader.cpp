/*
 * Turns shell text into a Reading with one left-to-right cursor, i_, which each helper moves past
 * what it consumed. The main loop picks out operators and hands other text to read_word; words and
 * redirections gather in cur_, which end_command moves into out_. Substitutions are read by a
 * nested Reader one level deeper, and its Reading is kept with the command being built.
 * Here-document bodies stand after the line that names them, so redirection queues them in
 * pending_ and read_bodies fills them in at the line feed. Text that is not closed is reported
 * through `open`, not by an exception.
 */
#include "sandbox/shell_reader.hpp"

#include <cctype>
#include <utility>

#include "sandbox/shell_text.hpp"

namespace varnel::sandbox::shell {
namespace {

// Substitutions within substitutions past this depth are not read; the reading is open.
constexpr int kMaxLevel = 32;
constexpr int kMaxBraces = 8;

bool blank(char c) { return c == ' ' || c == '\t'; }

// Comparing both spellings keeps a quoted or escaped word from acting as a keyword: 'case' in
// quotes has the text case but a different raw.
bool keyword_text(const Word& w, std::string_view k) { return w.raw == k && w.text == k; }

// An instance reads one text once, since run and expand_body move their results out. It holds only
// a view, so the text must outlive it.
class Reader {
 public:
  Reader(std::string_view s, std::size_t at, int level, bool spelt) : s_(s), i_(at), level_(level), spelt_(spelt) {}

  // The commands up to the end of the text or, when `closing`, up to the ")" that closes
  // the substitution the reader starts in.
  Reading run(bool closing) {
    // The limit bounds the recursion. Moving the cursor to the end matters for $( ) and <( ),
    // where the outer reader resumes from this position and so stops as well.
    if (level_ > kMaxLevel) {
      out_.open = true;
      i_ = s_.size();
      return std::move(out_);
    }
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (blank(c)) {
        ++i_;
      } else if (c == '#') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else if (c == '\n') {
        ++i_;
        // The command has to be stored before the bodies are read, because pending_ refers to it
        // by its index in out_.commands.
        end_command("\n");
        read_bodies();
      } else if (c == ';') {
        std::string op = ";";
        if (at(1) == ';')
          op = at(2) == '&' ? ";;&" : ";;";
        else if (at(1) == '&')
          op = ";&";
        i_ += op.size();
        end_command(op);
        // Inside a case, these operators end a clause, so what follows is a pattern again. A plain
        // ";" only separates commands within the clause.
        if (op != ";" && cases_ > 0) pattern_ = true;
      } else if (c == '&') {
        // "&&" and "&>" are tested before a lone "&", which would otherwise end the command in the
        // middle of the operator.
        if (at(1) == '&') {
          i_ += 2;
          end_command("&&");
        } else if (at(1) == '>') {
          redirection("");
        } else {
          ++i_;
          end_command("&");
        }
      } else if (c == '|') {
        if (pattern_) {
          ++i_;  // the patterns of one case clause
        } else if (at(1) == '|' || at(1) == '&') {
          std::string op(s_.substr(i_, 2));
          i_ += 2;
          end_command(op);
        } else {
          ++i_;
          end_command("|");
        }
      } else if (c == '(') {
        open_paren();
      } else if (c == ')') {
        // The order decides what a ")" closes: a case pattern, then the substitution if no
        // subshell is open, then a subshell. In $( (a); b ) the first ")" finds parens_ at 1 and
        // the second finds it at 0, which ends the run.
        if (pattern_) {
          end_pattern();
          ++i_;
        } else if (parens_ == 0 && closing) {
          end_command("");
          ++i_;
          return std::move(out_);
        } else {
          // Ended before parens_ drops, so that the last command inside the subshell still records
          // the inner depth.
          end_command(")");
          if (parens_ > 0) --parens_;
          ++i_;
        }
      } else if ((c == '<' || c == '>') && at(1) != '(') {
        redirection("");
      } else {
        const std::size_t from = i_;
        Word w;
        // Only line continuations were read. The cursor has moved past them, so the loop still
        // makes progress.
        if (!read_word(w)) continue;
        w.raw.assign(s_.substr(from, i_ - from));
        // A descriptor must touch its operator: in "2>log" the word 2 becomes the descriptor,
        // while in "2 >log" the cursor stands on a blank here and 2 stays an argument.
        if (i_ < s_.size() && (s_[i_] == '<' || s_[i_] == '>') && at(1) != '(' && descriptor_word(w.raw)) {
          redirection(w.raw);
          continue;
        }
        add_word(std::move(w));
      }
    }
    // Reaching the end in closing mode means that the ")" never came.
    if (closing) out_.open = true;
    end_command("");
    return std::move(out_);
  }

  // Where the outer reader goes on after a nested one that shares its text.
  std::size_t pos() const { return i_; }

  // A here-document body whose delimiter is not quoted: its expansions spelt, its escapes
  // removed, what its substitutions run handed to `inner`.
  std::string expand_body(bool& fixed, std::vector<Reading>& inner, bool& open) {
    // Quotes are ordinary characters in such a body. No command is ended here, so nested readings
    // pile up in cur_.inner and are moved out by hand below.
    Word w;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\\' && i_ + 1 < s_.size() &&
          (s_[i_ + 1] == '$' || s_[i_ + 1] == '`' || s_[i_ + 1] == '\\' || s_[i_ + 1] == '\n')) {
        // A backslash before a line feed joins the two lines, so neither character is kept.
        if (s_[i_ + 1] != '\n') put(w, s_[i_ + 1]);
        i_ += 2;
      } else if (c == '$') {
        dollar(w, true);
      } else if (c == '`') {
        backquote(w, true);
      } else {
        put(w, c);
        ++i_;
      }
    }
    fixed = w.fixed;
    for (auto& r : cur_.inner) inner.push_back(std::move(r));
    open = out_.open;
    return std::move(w.text);
  }

 private:
  // Gives NUL past the end, so look-ahead needs no bounds check of its own.
  char at(std::size_t k) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }

  void put(Word& w, char c) {
    w.text += c;
    if (spelt_ && (c == '$' || c == '`')) w.literal = w.fixed = false;
  }

  // Copies the source between `from` and the cursor, so it must be called after the cursor has
  // passed the expansion.
  void spell(Word& w, std::size_t from) {
    for (char c : s_.substr(from, i_ - from)) w.text += c;
    w.literal = w.fixed = false;
  }

  // An open inner reading makes this one open too, so the flag climbs to the outermost Reading.
  void nest(Reading r) {
    if (r.open) out_.open = true;
    cur_.inner.push_back(std::move(r));
  }

  // One word at the unquoted level, up to the first blank or operator; false when the
  // text there held nothing but line continuations.
  bool read_word(Word& w) {
    // Tells an empty quoted word, which is a real argument, from bare line continuations, which
    // are no word at all.
    bool any = false;
    const std::size_t from = i_;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      // After "a=" the "(" belongs to the word instead of starting a subshell. The in_array_ test
      // stops an element from opening another array.
      if (c == '(' && !in_array_ && array_assignment(s_.substr(from, i_ - from))) {
        array_value(w);
        any = true;
        continue;
      }
      if (blank(c) || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')') break;
      if (c == '<' || c == '>') {
        if (at(1) != '(') break;
        process_substitution(w);
        any = true;
        continue;
      }
      switch (c) {
        case '\'':
          single_quoted(w);
          break;
        case '"':
          double_quoted(w);
          break;
        case '\\':
          if (at(1) == '\n') {
            i_ += 2;
            continue;
          }
          // An escape clears literal but not fixed: r\m yields the text rm, which is exactly what
          // the shell makes of it.
          w.literal = false;
          if (i_ + 1 < s_.size()) {
            put(w, s_[i_ + 1]);
            i_ += 2;
          } else {
            put(w, '\\');
            ++i_;
          }
          break;
        case '$':
          dollar(w, false);
          break;
        case '`':
          backquote(w, false);
          break;
        case '*':
        case '?':
        case '[':
        case ']':
        case '{':
        case '}':
        case '~':
          put(w, c);
          // The shell may replace these by file names, brace alternatives or a home directory, so
          // the text kept here need not be what the command receives.
          w.literal = w.fixed = false;
          ++i_;
          break;
        default:
          put(w, c);
          ++i_;
      }
      any = true;
    }
    return any;
  }

  // "name=" or "name+=" (or with a subscript) right before a "(": an array's value.
  static bool array_assignment(std::string_view so_far) {
    // For "a[1]+=" the "=" and "+" are dropped and the subscript is cut off, leaving "a", which is
    // a valid name.
    if (!so_far.ends_with('=')) return false;
    so_far.remove_suffix(1);
    if (so_far.ends_with('+')) so_far.remove_suffix(1);
    so_far = so_far.substr(0, so_far.find('['));
    if (so_far.empty() || !name_start(so_far[0])) return false;
    for (char c : so_far)
      if (!name_char(c)) return false;
    return true;
  }

  // ( … ) of an array assignment: its words joined into the one word.
  void array_value(Word& w) {
    // Each element is followed by a space, so a=(x y) becomes the single text "a=(x y )". Element
    // flags are dropped, which is why the whole word is marked as not fixed first.
    w.literal = w.fixed = false;
    w.text += '(';
    ++i_;
    in_array_ = true;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == ')') {
        w.text += ')';
        ++i_;
        in_array_ = false;
        return;
      }
      if (blank(c) || c == '\n') {
        ++i_;
        continue;
      }
      if (c == '#') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
        continue;
      }
      // Remembered so that the loop can force a step when read_word stops at once on an operator;
      // otherwise it would never end.
      const std::size_t before = i_;
      Word e;
      if (read_word(e)) w.text += e.text + ' ';
      if (i_ == before) ++i_;  // an operator bash refuses here
    }
    in_array_ = false;
    out_.open = true;
  }

  // Characters go through put, not straight into the text, so that a spelt reading still notices a
  // "$" inside single quotes.
  void single_quoted(Word& w) {
    const auto end = s_.find('\'', i_ + 1);
    if (end == std::string_view::npos) {
      out_.open = true;
      i_ = s_.size();
      return;
    }
    for (char c : s_.substr(i_ + 1, end - i_ - 1)) put(w, c);
    i_ = end + 1;
  }

  void double_quoted(Word& w) {
    ++i_;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return;
      }
      if (c == '\\') {
        w.literal = false;
        const char n = at(1);
        if (n == '$' || n == '`' || n == '"' || n == '\\') {
          put(w, n);
          i_ += 2;
        } else if (n == '\n') {
          i_ += 2;
        } else {
          // Before any other character the backslash is kept, so "\n" inside double quotes stays
          // two characters.
          put(w, '\\');
          ++i_;
        }
      } else if (c == '$') {
        dollar(w, true);
      } else if (c == '`') {
        backquote(w, true);
      } else {
        put(w, c);
        ++i_;
      }
    }
    out_.open = true;
  }

  // $'…': one word with its escapes decoded.
  void ansi_c(Word& w) {
    // The decoded text is final, so only literal is cleared here; put clears fixed as well when a
    // spelt reading meets "$" or a backquote.
    w.literal = false;
    std::string text;
    std::size_t at = i_ + 2;
    const bool closed = decode_ansi_c(s_, at, text);
    for (char c : text) put(w, c);
    i_ = closed ? at : s_.size();
    if (!closed) out_.open = true;
  }

  // A `$` at i_: an expansion (spelt, its commands read), ANSI-C or locale quoting, or
  // the character itself.
  void dollar(Word& w, bool quoted) {
    const std::size_t from = i_;
    const char n = at(1);
    if (n == '(') {
      // Arithmetic takes this path too: in $((1+2)) the second "(" counts as a subshell, so 1+2 is
      // read as a command at depth 1 and the last ")" closes the substitution.
      Reader sub(s_, i_ + 2, level_ + 1, spelt_);
      nest(sub.run(true));
      i_ = sub.pos();
      spell(w, from);
    } else if (n == '{') {
      i_ += 2;
      braced(quoted);
      spell(w, from);
    } else if (n == '[') {
      const auto end = s_.find(']', i_ + 2);
      if (end == std::string_view::npos) {
        out_.open = true;
        i_ = s_.size();
      } else {
        i_ = end + 1;
      }
      spell(w, from);
    } else if (n == '\'' && !quoted) {
      ansi_c(w);
    } else if (n == '"' && !quoted) {
      w.literal = false;
      // Steps over the "$" only, because double_quoted expects the cursor on the opening quote.
      ++i_;
      double_quoted(w);
    } else if (name_start(n)) {
      i_ += 2;
      while (i_ < s_.size() && name_char(s_[i_])) ++i_;
      spell(w, from);
    } else if (std::isdigit(static_cast<unsigned char>(n)) ||
               (n != '\0' && std::string_view("@*#?-$!").find(n) != std::string_view::npos)) {
      // One character is the whole parameter here, so $10 is spelt as $1 and the 0 follows as
      // plain text.
      i_ += 2;
      spell(w, from);
    } else {
      // A "$" that starts no expansion stands for itself.
      put(w, '$');
      w.literal = false;
      ++i_;
    }
  }

  // The rest of a ${…} from i_, past its closing brace; what it runs is read.
  void braced(bool quoted) {
    // ${…} within ${…} past the bound: what follows is not read.
    if (++braces_ > kMaxBraces) {
      out_.open = true;
      i_ = s_.size();
      return;
    }
    int depth = 1;
    // Its text is thrown away, since the caller spells the whole ${…} from the source. The helpers
    // are called to move the cursor correctly and to collect the commands they find.
    Word scratch;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\\') {
        // May step one past the end after a final backslash; the loop then stops and the cursor is
        // set back to the size.
        i_ += 2;
      } else if (c == '\'' && !quoted) {
        single_quoted(scratch);
      } else if (c == '"') {
        double_quoted(scratch);
      } else if (c == '$') {
        dollar(scratch, quoted);
      } else if (c == '`') {
        backquote(scratch, quoted);
      } else if (c == '{') {
        ++depth;
        ++i_;
      } else if (c == '}') {
        ++i_;
        if (--depth == 0) {
          --braces_;
          return;
        }
      } else {
        ++i_;
      }
    }
    --braces_;
    out_.open = true;
    i_ = s_.size();
  }

  // One layer of backslashes is removed before the inner text is read, so escaped backquotes
  // inside become a substitution for the nested reader. Within double quotes an escaped double
  // quote loses its backslash too.
  void backquote(Word& w, bool quoted) {
    const std::size_t from = i_;
    std::string inner;
    std::size_t j = i_ + 1;
    for (; j < s_.size() && s_[j] != '`'; ++j) {
      if (s_[j] == '\\' && j + 1 < s_.size() &&
          (s_[j + 1] == '$' || s_[j + 1] == '`' || s_[j + 1] == '\\' || (quoted && s_[j + 1] == '"'))) {
        inner += s_[++j];
        continue;
      }
      inner += s_[j];
    }
    if (j >= s_.size()) {
      out_.open = true;
      i_ = s_.size();
      spell(w, from);
      return;
    }
    // The nested reader works on the unescaped copy, so its position means nothing here and the
    // cursor resumes after the closing backquote instead.
    Reader sub(inner, 0, level_ + 1, spelt_);
    nest(sub.run(false));
    i_ = j + 1;
    spell(w, from);
  }

  void process_substitution(Word& w) {
    const std::size_t from = i_;
    Reader sub(s_, i_ + 2, level_ + 1, spelt_);
    nest(sub.run(true));
    i_ = sub.pos();
    spell(w, from);
    w.process = true;
  }

  void open_paren() {
    ++i_;
    // name ( ): a function whose body runs whenever it is called.
    if (cur_.words.size() == 1 && cur_.redirections.empty() && case_at_ < 0) {
      std::size_t j = i_;
      while (j < s_.size() && blank(s_[j])) ++j;
      if (j < s_.size() && s_[j] == ')') {
        i_ = j + 1;
        // Only the name is stored with this mark; the body that follows is read as ordinary
        // commands.
        cur_.defines_function = true;
        end_command("()");
        return;
      }
    }
    if (pattern_ && cur_.words.empty()) return;  // the optional "(" before a case pattern
    // What came before the "(" ends at the outer depth, so parens_ rises only afterwards.
    end_command("(");
    ++parens_;
  }

  void redirection(std::string fd) {
    // The first match wins, so an operator must stand before any shorter one that begins it: with
    // "<<" ahead of "<<<", a here-string would be taken for a here-document.
    static constexpr std::string_view kOps[] = {"<<<", "<<-", "&>>", "<<", "<>", "<&",
                                                ">>",  ">|",  ">&",  "&>", "<",  ">"};
    std::string_view op = ">";
    for (auto o : kOps)
      if (s_.substr(i_).starts_with(o)) {
        op = o;
        break;
      }
    i_ += op.size();
    while (i_ < s_.size() && blank(s_[i_])) ++i_;
    Redirection r;
    r.fd = std::move(fd);
    r.op = std::string(op);
    const std::size_t from = i_;
    if (!read_word(r.word)) return;  // no word: bash refuses the line
    r.word.raw.assign(s_.substr(from, i_ - from));
    if (op == "<<" || op == "<<-") {
      // Quoting any part of the delimiter makes the body verbatim. This has to look at raw,
      // because text has already lost its quotes.
      const bool quoted = r.word.raw.find_first_of("'\"\\") != std::string::npos;
      r.body_fixed = quoted;
      // Stored as indices because the command is still in cur_ and will move: out_.commands.size()
      // is the place it gets when it ends.
      pending_.push_back({out_.commands.size(), cur_.redirections.size()});
    }
    cur_.redirections.push_back(std::move(r));
  }

  // The bodies of the here-documents begun on the line just ended, from i_.
  void read_bodies() {
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto [c, k] : pending) {
      if (c >= out_.commands.size() || k >= out_.commands[c].redirections.size()) continue;
      Redirection& r = out_.commands[c].redirections[k];
      const bool strip = r.op == "<<-";
      std::string body;
      while (i_ < s_.size()) {
        auto end = s_.find('\n', i_);
        if (end == std::string_view::npos) end = s_.size();
        std::string_view line = s_.substr(i_, end - i_);
        i_ = end < s_.size() ? end + 1 : end;
        // Tabs go before the comparison, so with "<<-" the closing delimiter may be indented as
        // well.
        if (strip)
          while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
        if (line == r.word.text) break;
        body.append(line);
        body += '\n';
      }
      if (r.body_fixed) {
        // In a spelt reading the outer shell fills in "$" and backquotes before this text runs, so
        // a quoted delimiter does not keep them fixed.
        if (spelt_ && body.find_first_of("$`") != std::string::npos) r.body_fixed = false;
        r.body = std::move(body);
        continue;
      }
      Reader sub(body, 0, level_ + 1, spelt_);
      bool open = false;
      std::vector<Reading> inner;
      r.body = sub.expand_body(r.body_fixed, inner, open);
      if (open) out_.open = true;
      for (auto& in : inner) out_.commands[c].inner.push_back(std::move(in));
    }
  }

  void add_word(Word w) {
    if (pattern_) {
      // Where a pattern could start, esac closes the case instead, as after the last ";;".
      if (cur_.words.empty() && keyword_text(w, "esac")) {
        pattern_ = false;
        if (cases_ > 0) --cases_;
      }
      cur_.words.push_back(std::move(w));
      return;
    }
    if (case_at_ < 0 && keyword_text(w, "case") && leading_keywords()) case_at_ = static_cast<int>(cur_.words.size());
    // The size is the index this word will get. In "case x in" case sits at 0 and in at 2; in "if
    // case x in" they sit at 1 and 3.
    if (case_at_ >= 0 && cur_.words.size() == static_cast<std::size_t>(case_at_) + 2 && keyword_text(w, "in")) {
      cur_.words.push_back(std::move(w));
      end_command("");
      ++cases_;
      pattern_ = true;
      return;
    }
    // The last clause may lack ";;", in which case esac turns up where a command would start.
    if (cases_ > 0 && keyword_text(w, "esac") && leading_keywords()) --cases_;
    cur_.words.push_back(std::move(w));
  }

  // Every word of the command so far is a reserved word, so the next one is a command's.
  bool leading_keywords() const {
    // Also true when there are no words yet. "then case" passes, while in "echo case" the word is
    // a plain argument.
    static constexpr std::string_view kLead[] = {"if",    "then",  "else", "elif", "do",
                                                 "while", "until", "!",    "{",    "time"};
    for (const auto& w : cur_.words) {
      bool lead = false;
      for (auto k : kLead) lead = lead || keyword_text(w, k);
      if (!lead) return false;
    }
    return true;
  }

  // A case pattern ends: its words name no command; what its substitutions run stays.
  void end_pattern() {
    pattern_ = false;
    cur_.words.clear();
    cur_.redirections.clear();
    end_command(")");
  }

  // Stores nothing for an empty command, so blank lines leave no entries, but keeps one that has
  // only substitutions. The depth comes from parens_ at this moment, so callers must order their
  // changes to it around this call.
  void end_command(std::string sep) {
    if (!cur_.words.empty() || !cur_.redirections.empty() || !cur_.inner.empty() || cur_.defines_function) {
      cur_.sep = std::move(sep);
      cur_.depth = parens_;
      out_.commands.push_back(std::move(cur_));
    }
    cur_ = Command{};
    case_at_ = -1;
  }

  std::string_view s_;
  std::size_t i_;
  int level_;
  bool spelt_;
  Reading out_;
  Command cur_;
  // Subshells open in this reader alone; a nested reader starts again at 0.
  int parens_ = 0;
  // Case statements open within one another, past their "in" and not yet at esac.
  int cases_ = 0;
  bool pattern_ = false;
  // Index of the word case in cur_.words, or -1 while the command has none.
  int case_at_ = -1;
  int braces_ = 0;  // ${…} open within one another
  bool in_array_ = false;
  // Command index and redirection index of each here-document still waiting for its body.
  std::vector<std::pair<std::size_t, std::size_t>> pending_;
};

}  // namespace

Reading read(std::string_view text, bool spelt) {
  Reader r(text, 0, 0, spelt);
  return r.run(false);
}

}  // namespace varnel::sandbox::shell
