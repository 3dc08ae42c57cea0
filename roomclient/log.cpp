#include "roomclient/log.h"

#include <memory>
#include <mutex>

namespace roomclient {
namespace {

std::mutex mu;
std::shared_ptr<const LogSink> sink;

}  // namespace

void SetLogSink(LogSink s) {
  auto next = s ? std::make_shared<const LogSink>(std::move(s)) : nullptr;
  std::lock_guard l(mu);
  sink = std::move(next);
}

void Log(std::string_view message, std::initializer_list<LogField> fields) {
  std::shared_ptr<const LogSink> s;
  {
    std::lock_guard l(mu);
    s = sink;
  }
  if (s) (*s)(message, std::vector<LogField>(fields));
}

}  // namespace roomclient
