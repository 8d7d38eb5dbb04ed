// Finding a program as a shell would: a name with a "/" is taken as a path, any other is
// looked up in the folders of $PATH, in order, for an executable regular file. In-process
// and thread-safe; PATH is read at each call.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace varnel::platform {

std::optional<std::string> locate_program(std::string_view name);
// LibreOffice: each of "soffice", "libreoffice" and the usual install paths in turn; one
// that exists as a path is returned as it stands, a bare name found on PATH as the name.
std::optional<std::string> find_soffice();

// The linker's build id of this program (its GNU build-id note), as raw bytes; empty when
// it has none. Two programs share one only when built from the same code. Read once.
std::string_view own_build_id();

}  // namespace varnel::platform
