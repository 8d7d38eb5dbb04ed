// A shell command read as bash reads it, as far as the guards need: its simple commands
// in order, each with its words (quotes removed once), its redirections with their files
// and here-document bodies, and the commands its substitutions run. Nothing is run or
// expanded: an expansion stays spelt in the text and marks its word. Internal to the folder.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace varnel::sandbox::shell {

struct Reading;

struct Word {
  std::string text;  // quotes removed, escapes applied, $'…' decoded, expansions as spelt
  std::string raw;   // as the command spells it
  // Quoting only groups it and nothing in it expands or is escaped: the shell takes
  // `text` as it stands.
  bool literal = true;
  // Nothing in it expands (escapes and $'…' may be in it): `text` is the very word the
  // shell makes of it.
  bool fixed = true;
  // A process substitution, <(…) or >(…), which names no file of its own.
  bool process = false;
};

struct Redirection {
  std::string fd;  // the descriptor spelt before the operator ("2", "{log}"), if any
  std::string op;  // ">", ">>", ">|", "&>", "&>>", ">&", "<>", "<", "<&", "<<", "<<-", "<<<"
  Word word;       // the file, the here-string, or the here-document's delimiter
  // A here-document's body as the command it feeds reads it: as written when its
  // delimiter is quoted, else with its escapes removed and its expansions spelt.
  std::string body;
  bool body_fixed = true;
};

struct Command {
  std::vector<Word> words;
  std::vector<Redirection> redirections;
  // What the substitutions in its words, redirections and here-documents run, in the
  // order they stand; all of it runs before the command itself.
  std::vector<Reading> inner;
  // The operator that ends it (";", "&&", "||", "|", "|&", "&", "\n", ";;", "(", ")"),
  // empty at the end of the text.
  std::string sep;
  int depth = 0;  // the subshells, "( … )", it stands in
  bool defines_function = false;
};

struct Reading {
  std::vector<Command> commands;
  // A quote, a substitution or a brace left open at the end, or nesting past the bound:
  // what follows is not read.
  bool open = false;
};

// `spelt`: the text is a word of an outer reading whose expansions are left in it as
// spelt, their values coming only when it runs; then every `$` and backquote, quoted or
// not, leaves its word neither literal nor fixed.
Reading read(std::string_view text, bool spelt = false);

}  // namespace varnel::sandbox::shell
