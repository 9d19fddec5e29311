// The whole replies of a wait's connections, kept to go out together once their requests are read.
#include "server/http/reply_burst.hpp"

#include "server/http/connection.hpp"

namespace heartbeat::http {

void ReplyBurst::keep(Connection* connection, std::string_view reply) {
  const auto at = static_cast<std::uint32_t>(bytes_.size());
  bytes_.append(reply);
  kept_.push_back({connection, at, static_cast<std::uint32_t>(reply.size())});
}

void ReplyBurst::send(Worker& worker) {
  const std::string_view bytes = bytes_;
  for (const Kept& kept : kept_) {
    kept.connection->sendFromBurst(worker, bytes.substr(kept.at, kept.size));
  }
  kept_.clear();
  bytes_.clear();
}

}  // namespace heartbeat::http
