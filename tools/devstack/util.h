// Small encoding helpers for devstack: gzip, SHA-256, base64, slugs, OTLP values.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace devstack {

using json = nlohmann::json;

// Inflates a gzip stream (one or more members). Empty when the input is not
// complete, valid gzip or when the result would exceed `limit` bytes.
std::optional<std::string> Gunzip(std::string_view in, size_t limit);

// Lower-case hexadecimal SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);

std::string Base64Encode(std::string_view data);
std::optional<std::string> Base64Decode(std::string_view text);

bool IsUtf8(std::string_view s);

// The developer's name slug: a-z and 0-9 kept, every run of other characters
// becomes one "-" between kept ones, cut to 64 characters.
std::string Slugify(std::string_view name);

// Current time in UTC as RFC 3339 with milliseconds.
std::string NowRfc3339();

// A non-negative decimal integer, or empty.
std::optional<int64_t> ParseCount(std::string_view s);

// OTLP JSON AnyValue -> plain JSON (stringValue, intValue, doubleValue,
// boolValue, arrayValue, kvlistValue, bytesValue).
json FlattenValue(const json& any);
// OTLP JSON list of KeyValue -> object from key to flattened value.
json FlattenAttributes(const json& list);

// OTLP protobuf ExportTraceServiceRequest -> the same request in OTLP JSON
// form (hex ids, decimal-text times). Empty when the bytes are not protobuf.
std::optional<json> OtlpProtoToJson(std::string_view body);

// What GET /v1/policy answers until a policy is set.
inline json DefaultPolicy() {
  return {{"company_accounts", json::array()},
          {"company_domains", json::array()},
          {"company_only_tools", json::array()}};
}

// JSON text safe against invalid UTF-8 in strings.
std::string Dump(const json& j);

}  // namespace devstack
