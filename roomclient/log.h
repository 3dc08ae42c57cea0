// The room client's own diagnostics: a short English message and key/value
// fields, never the agent's log. Silent until the owner installs a sink.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace roomclient {

struct LogField {
  std::string key;
  std::string value;
};

using LogSink = std::function<void(std::string_view message, const std::vector<LogField>& fields)>;

// Replaces the process-wide sink (empty: silent). Thread-safe.
void SetLogSink(LogSink sink);

// One diagnostic line through the installed sink.
void Log(std::string_view message, std::initializer_list<LogField> fields = {});

}  // namespace roomclient
