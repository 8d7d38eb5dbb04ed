# One precompiled header for every library: built once, reused by all (each copy is ~130 MB).
# The tests reuse their own: these headers and the test framework (tests/CMakeLists.txt).
add_library(varnel_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
target_link_libraries(varnel_pch PRIVATE nlohmann_json::nlohmann_json fmt::fmt)
target_precompile_headers(varnel_pch PRIVATE ${PROJECT_SOURCE_DIR}/src/core/pch.hpp)

# varnel_reuse_pch(<target> <pch target> <header>): the target compiles with the precompiled
# header of <pch target>. Where precompiled headers are off (the tooling preset: clang's tools
# cannot read GCC's), the header is included as text instead, so every source still sees it.
function(varnel_reuse_pch target from header)
  if(CMAKE_DISABLE_PRECOMPILE_HEADERS)
    target_compile_options(${target} PRIVATE -include ${header})
  else()
    target_precompile_headers(${target} REUSE_FROM ${from})
  endif()
endfunction()

option(VARNEL_UNITY "Compile each target's sources in batches (fewer, larger units)" ON)

# Up to twenty-four sources share one compiler run: the shared headers and their template
# instances are compiled once per batch instead of once per file, and each run's fixed cost
# (the precompiled header, the sanitizers' copies of the inline code) is paid once. A target
# is cut into batches of even size, so no small remainder pays that cost for a few files.
# Twenty-four keeps the largest batch near the largest single unit's memory (about 2.1 GB
# in the sanitizer build); more would raise what a job needs for little less CPU.
function(varnel_unity target)
  if(VARNEL_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH)
    # A batched source is an included file to GCC, which then warns on every fixture in
    # an anonymous namespace.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    # Sized once the folder has added its generated sources and set its exclusions (the
    # deferred call's arguments are read when it runs, hence the name spelled out now).
    cmake_language(EVAL CODE "cmake_language(DEFER CALL varnel_unity_size [[${target}]])")
  endif()
endfunction()

function(varnel_unity_size target)
  get_target_property(srcs ${target} SOURCES)
  set(count 0)
  foreach(s IN LISTS srcs)
    get_source_file_property(skip ${s} SKIP_UNITY_BUILD_INCLUSION)
    if(s MATCHES "\\.cpp$" AND NOT skip)
      math(EXPR count "${count} + 1")
    endif()
  endforeach()
  math(EXPR batches "(${count} + 23) / 24")
  if(batches LESS 1)
    set(batches 1)
  endif()
  math(EXPR size "(${count} + ${batches} - 1) / ${batches}")
  set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE ${size})
endfunction()

# varnel_module(<name> [DEPS <targets>...] [PUBLIC_DEPS <targets>...])
# One static library per src/ folder, built from every .cpp in it.
function(varnel_module name)
  cmake_parse_arguments(VM "" "" "DEPS;PUBLIC_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/loaded/[^/]*$")
  add_library(varnel_${name} STATIC ${srcs})
  # Each target sees src/ for itself; what it shows its users comes from its PUBLIC links.
  target_include_directories(varnel_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(varnel_${name} PUBLIC ${VM_PUBLIC_DEPS} PRIVATE ${VM_DEPS})
  varnel_reuse_pch(varnel_${name} varnel_pch ${PROJECT_SOURCE_DIR}/src/core/pch.hpp)
  varnel_unity(varnel_${name})
endfunction()

# varnel_loaded_module(<name> OWNER <target> [DEPS <targets>...] [SOURCES <files>...])
# libvarnel_<name>.so from the folder's loaded/<name>.cpp (and SOURCES, relative to the
# folder), beside the executable: code that needs a heavy library, loaded on its first use
# (platform/loaded_module.hpp). It links none of our libraries, only the headers of src/
# and DEPS. The owner, the folder's library, is built after it, and so is every program
# that links the owner.
function(varnel_loaded_module name)
  cmake_parse_arguments(VL "" "OWNER" "DEPS;SOURCES" ${ARGN})
  list(TRANSFORM VL_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  add_library(varnel_${name} MODULE ${CMAKE_CURRENT_SOURCE_DIR}/loaded/${name}.cpp ${VL_SOURCES})
  target_include_directories(varnel_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(varnel_${name} PRIVATE ${VL_DEPS})
  # A static library linked in stays private to the module: its one export is its table.
  target_link_options(varnel_${name} PRIVATE -Wl,--exclude-libs,ALL)
  set_target_properties(varnel_${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
                        CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  add_dependencies(${VL_OWNER} varnel_${name})
endfunction()

# varnel_test(<folder> [DEPS <targets>...]): one gtest executable per folder of tests/.
function(varnel_test folder)
  cmake_parse_arguments(VT "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(test_${folder} ${srcs})
  target_include_directories(test_${folder} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(test_${folder} PRIVATE ${VT_DEPS} varnel_test_support varnel_test_main GTest::gtest GTest::gmock)
  varnel_reuse_pch(test_${folder} varnel_test_pch ${PROJECT_SOURCE_DIR}/tests/support/test_pch.hpp)
  varnel_unity(test_${folder})
  # One ctest entry per suite (cmake/test_suites.cmake), listed once the executable is built.
  set(listed ${CMAKE_CURRENT_BINARY_DIR}/test_${folder}_suites.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/test_${folder}_include.cmake)
  add_custom_command(TARGET test_${folder} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DEXE=$<TARGET_FILE:test_${folder}> -DFOLDER=${folder} -DOUT=${listed}
            -DWORKDIR=${CMAKE_CURRENT_BINARY_DIR} -DTIMEOUT=300 -P ${PROJECT_SOURCE_DIR}/cmake/test_suites.cmake
    VERBATIM)
  file(WRITE ${include_file}
       "if(EXISTS [=[${listed}]=])\n  include([=[${listed}]=])\nelse()\n"
       "  add_test(test_${folder}_NOT_BUILT test_${folder}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# varnel_embed_texts(<target> HEADER <header> FUNCTION <ns::name> FILES <files>... | JSON_IN <folder>)
# Compiles the files' texts into the target (JSON_IN: every .json file of the folder beside
# the CMakeLists, in name order, re-globbed when one is added): the header declares
# `struct EmbeddedText {std::string_view name, text;}` and `std::span<const EmbeddedText> name()`,
# which a generated source defines, one text per file under its name without extension.
# Nothing is read at run time.
function(varnel_embed_texts target)
  cmake_parse_arguments(VE "" "HEADER;FUNCTION;JSON_IN" "FILES" ${ARGN})
  if(VE_JSON_IN)
    file(GLOB VE_FILES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${VE_JSON_IN}/*.json)
    list(SORT VE_FILES)
  endif()
  string(REGEX REPLACE "::[^:]+$" "" ns "${VE_FUNCTION}")
  string(REGEX REPLACE "^.*::" "" fn "${VE_FUNCTION}")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_${fn}.cpp)
  set(list ${CMAKE_CURRENT_BINARY_DIR}/${target}_${fn}.txt)
  list(JOIN VE_FILES "\n" lines)
  file(CONFIGURE OUTPUT ${list} CONTENT "${lines}\n")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DLIST=${list} -DHEADER=${VE_HEADER} -DNS=${ns} -DFUNC=${fn}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_texts.cmake
    DEPENDS ${VE_FILES} ${list} ${PROJECT_SOURCE_DIR}/cmake/embed_texts.cmake
    COMMENT "Embedding the texts of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
