// The json library's string literal operators, defined here once: the build's copy of its header
// only declares them (cmake/Dependencies.cmake), so no unit instantiates the parser they call
// unless it parses.
#include <nlohmann/json.hpp>

#ifdef NIMBREL_JSON_LITERALS_OUT_OF_LINE
NLOHMANN_JSON_NAMESPACE_BEGIN
inline namespace literals {
inline namespace json_literals {

nlohmann::json operator""_json(const char* s, std::size_t n) { return nlohmann::json::parse(s, s + n); }

nlohmann::json::json_pointer operator""_json_pointer(const char* s, std::size_t n) {
  return nlohmann::json::json_pointer(std::string(s, n));
}

}  // namespace json_literals
}  // namespace literals
NLOHMANN_JSON_NAMESPACE_END
#endif
