# Every outside library the project links, found once.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(Boost 1.81 REQUIRED)
pkg_check_modules(LIBYAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(LDNS REQUIRED IMPORTED_TARGET ldns)
if(NOT NIMBREL_FUZZ)
  find_package(GTest REQUIRED)
  if(NIMBREL_BENCH)
    find_package(benchmark REQUIRED)
  endif()
endif()

# nlohmann json's header defines its two string literal operators inline. GCC instantiates what an
# inline function's body uses (the whole parser for nlohmann::json) at the end of every unit that
# reads the header, used or not, and a precompiled header cannot carry that over: it was a second of
# processor time in each of the build's 500 units. A copy of the header with the two operators only
# declared goes first on every include path; internal/base/json_literals.cpp defines them once, so
# "..."_json still works. A header of another shape is used as it is.
function(nimbrel_json_header_without_inline_literals)
  get_target_property(dirs nlohmann_json::nlohmann_json INTERFACE_INCLUDE_DIRECTORIES)
  find_file(json_header nlohmann/json.hpp PATHS ${dirs} NO_DEFAULT_PATH NO_CACHE)
  if(NOT json_header)
    return()
  endif()
  file(READ ${json_header} text)
  set(json_body "\n{\n    return nlohmann::json::parse(s, s + n);\n}\n")
  set(pointer_body "\n{\n    return nlohmann::json::json_pointer(std::string(s, n));\n}\n")
  set(json_head "inline nlohmann::json operator \"\" _json(const char* s, std::size_t n)")
  set(pointer_head "inline nlohmann::json::json_pointer operator \"\" _json_pointer(const char* s, std::size_t n)")
  string(FIND "${text}" "${json_head}${json_body}" at_json)
  string(FIND "${text}" "${pointer_head}${pointer_body}" at_pointer)
  if(at_json EQUAL -1 OR at_pointer EQUAL -1)
    message(STATUS "nlohmann/json.hpp has another shape: its string literals stay inline")
    return()
  endif()
  string(REPLACE "${json_head}${json_body}" "nlohmann::json operator \"\" _json(const char* s, std::size_t n);\n" text "${text}")
  string(REPLACE "${pointer_head}${pointer_body}"
    "nlohmann::json::json_pointer operator \"\" _json_pointer(const char* s, std::size_t n);\n#define NIMBREL_JSON_LITERALS_OUT_OF_LINE 1\n"
    text "${text}")
  set(dir ${CMAKE_BINARY_DIR}/nimbrel-include)
  file(WRITE ${dir}/nlohmann/json.hpp.new "${text}")
  file(COPY_FILE ${dir}/nlohmann/json.hpp.new ${dir}/nlohmann/json.hpp ONLY_IF_DIFFERENT)
  file(REMOVE ${dir}/nlohmann/json.hpp.new)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${json_header})
  include_directories(BEFORE SYSTEM ${dir})
endfunction()
nimbrel_json_header_without_inline_literals()
