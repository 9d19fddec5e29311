// A parsed request as a handler sees it, and the response writer a handler sets the status on.
#pragma once

#include <cstdint>
#include <string_view>

namespace heartbeat::http {

// Views into the connection's buffer; valid only while the handler runs.
struct Request {
  std::string_view method;
  std::string_view target;      // the request target as sent
  std::string_view path;        // the raw (still escaped) path of the target
  std::string_view query;       // after "?", without it; empty when there is none
  std::string_view remoteAddr;  // the peer address text: "127.0.0.1:5000", "[::1]:5000"
  std::uint32_t versionMajor = 1;
  std::uint32_t versionMinor = 1;

  // HTTP/1.0, as opposed to 1.1 and above.
  bool isVersion10() const { return versionMajor == 1 && versionMinor == 0; }
};

class ResponseWriter {
 public:
  // Sets the status of the response; the head is written by the layer once the handler returned.
  void writeHeader(int status) { status_ = status; }
  int status() const { return status_; }

 private:
  int status_ = 200;
};

// A request handler: a plain function with a context pointer, so routing costs no allocation.
struct Handler {
  void (*fn)(void* self, ResponseWriter& w, const Request& r) = nullptr;
  void* self = nullptr;
  void operator()(ResponseWriter& w, const Request& r) const { fn(self, w, r); }
};

}  // namespace heartbeat::http
