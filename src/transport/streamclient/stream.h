// Pieces of the stream client shared by its files.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/system_error.hpp>
#include <span>

#include "base/http/http.h"

namespace quillmere::streamclient {

// A blocking read of an http::Stream in the shape Beast's synchronous parser reads.
class StreamReader {
 public:
  // Borrows the stream, which must outlive the reader.
  explicit StreamReader(http::Stream& s) : s_(s) {}

  // Fills only the first buffer that has room and returns after one read, possibly short; the
  // parser asks again for more.
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::mutable_buffer b = *it;
      // An empty buffer would yield 0 bytes and be mistaken below for the end of the stream.
      if (b.size() == 0) continue;
      Result<size_t> n = s_.Read(std::span(static_cast<char*>(b.data()), b.size()));
      if (!n) {
        // A deadline stays distinct from other failures, which all become connection_reset, a code
        // RoundTrip counts as no answer received.
        ec = Is(n.error(), http::kErrDeadline) ? boost::system::error_code(boost::beast::error::timeout)
                                               : boost::system::error_code(boost::asio::error::connection_reset);
        return 0;
      }
      if (*n == 0) ec = boost::asio::error::eof;
      return *n;
    }
    // No buffer had room: 0 without an error, unlike the end of the stream.
    return 0;
  }
  // The throwing form that Beast's synchronous stream requirements ask for beside the other.
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  http::Stream& s_;
};

}  // namespace quillmere::streamclient
