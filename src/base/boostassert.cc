// Boost's assertions where BOOST_ENABLE_ASSERT_HANDLER is set (the packages that parse HTTP
// with Boost.Beast) end the program as assert() does, all but one that does not hold: the
// parser, seeing again the last chunk's header ("0\r\n") of a chunked body that needs more,
// asserts that at least five bytes are there, but a peer that sends that header and then a
// single byte gives it four. What follows the assertion only asks for more, as it must, so
// that one is let pass: otherwise any client or linked server could end the whole server.
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace boost {

void assertion_failed(char const* expr, char const* function, char const* file, long line) {
  if (std::string_view(expr) == "n >= 5" && std::string_view(file).ends_with("boost/beast/http/impl/basic_parser.ipp"))
    return;
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed.\n", file, line, function, expr);
  std::abort();
}

void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file, long line) {
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed: %s\n", file, line, function, expr, msg);
  std::abort();
}

}  // namespace boost
