// Stand-ins for git-lfs and git-crypt on a test's PATH, and a program of a repository's own
// that only leaves a mark. The stand-ins keep a "pointer" in the repository and the content
// in the working tree: their clean puts "P:" before each line, their smudge takes it off, so
// a working tree whose filter did not run shows the pointer. Each run is noted in `log`
// ("git-lfs clean", "git-lfs process smudge", "git-crypt smudge", ...).
#pragma once
#include <filesystem>
#include <fstream>
#include <string>

namespace varnel::testing {

inline void plant_program(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
}

// git-lfs answers `clean -- <file>`, `smudge [--skip] -- <file>` and `filter-process` (git's
// long-running filter protocol); git-crypt answers `clean`, `smudge` and `diff <file>`.
inline void plant_pointer_filters(const std::filesystem::path& bin, const std::filesystem::path& log) {
  plant_program(bin / "git-lfs",
                "#!/usr/bin/python3\n"
                "import sys\n"
                "LOG = " +
                    std::string("'") + log.string() + "'\n" + R"PY(
def note(what):
    with open(LOG, 'a') as f:
        f.write('git-lfs ' + what + '\n')
def clean(b):
    return b''.join(l if l.startswith(b'P:') else b'P:' + l for l in b.splitlines(True))
def smudge(b):
    return b''.join(l[2:] if l.startswith(b'P:') else l for l in b.splitlines(True))
mode = sys.argv[1]
if mode in ('clean', 'smudge'):
    note(mode)
    data = sys.stdin.buffer.read()
    sys.stdout.buffer.write(clean(data) if mode == 'clean' else smudge(data))
    sys.exit(0)
inp, out = sys.stdin.buffer, sys.stdout.buffer
def packet():
    size = inp.read(4)
    if len(size) < 4:
        sys.exit(0)
    n = int(size, 16)
    return None if n == 0 else inp.read(n - 4)
def packets():
    got = []
    while (p := packet()) is not None:
        got.append(p)
    return got
def send(b):
    out.write(b'%04x' % (len(b) + 4) + b)
def flush():
    out.write(b'0000')
    out.flush()
packets()
send(b'git-filter-server\n')
send(b'version=2\n')
flush()
packets()
send(b'capability=clean\n')
send(b'capability=smudge\n')
flush()
while True:
    head = dict(l.rstrip(b'\n').split(b'=', 1) for l in packets())
    data = b''.join(packets())
    command = head[b'command'].decode()
    note('process ' + command)
    result = clean(data) if command == 'clean' else smudge(data)
    send(b'status=success\n')
    flush()
    for at in range(0, len(result), 65516):
        send(result[at:at + 65516])
    flush()
    flush()
)PY");
  plant_program(bin / "git-crypt", "#!/bin/sh\necho \"git-crypt $1\" >> '" + log.string() +
                                       "'\n"
                                       "case \"$1\" in\n"
                                       "  clean) sed 's/^/P:/' ;;\n"
                                       "  smudge) sed 's/^P://' ;;\n"
                                       "  diff) sed 's/^P://' \"$2\" ;;\n"
                                       "esac\n");
}

// A program that notes its own path and arguments in `log` and passes its input on.
inline void plant_marking_program(const std::filesystem::path& p, const std::filesystem::path& log) {
  plant_program(p, "#!/bin/sh\necho \"" + p.string() + " $*\" >> '" + log.string() + "'\ncat\n");
}

}  // namespace varnel::testing
