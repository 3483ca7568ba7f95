// Typed SQL values: what a query parameter carries and what a result cell
// delivers, the same for SQLite and MySQL handles.
//
// What each provider delivers:
//   SQLite: INTEGER -> kInt64, REAL -> kDouble, BLOB -> kBytes, NULL -> kNull,
//           TEXT -> kText, except in a column declared exactly DATE, DATETIME or
//           TIMESTAMP, where a text in a date-time form becomes kDateTime.
//   MySQL:  integer columns -> kInt64 (kUint64 when UNSIGNED), FLOAT/DOUBLE ->
//           kDouble, DATE/DATETIME/TIMESTAMP -> kDateTime (UTC), binary strings
//           and BLOBs -> kBytes, everything else (text, JSON, ENUM, DECIMAL)
//           -> kText.
// kBool is never delivered; as a parameter it binds as the integer 0 or 1.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"

namespace pexo::database {

// An instant on the UTC time line with nanosecond precision.
struct DateTime {
  int64_t seconds = 0;  // since 1970-01-01 00:00:00 UTC
  uint32_t nanos = 0;   // 0 .. 999'999'999

  // The instant of a civil date and time written with a UTC offset in
  // seconds (east positive). Fails on an impossible date or time.
  static Result<DateTime> FromCivil(int year, int month, int day, int hour, int minute, int second,
                                    uint32_t nanos = 0, int offset_seconds = 0);

  // "2025-01-31 23:59:59.5": UTC date, blank, time to the second, then a point
  // and the fraction without trailing zeros only when the fraction is not zero.
  std::string FormatUtc() const;
  // The same text appended to `out`.
  void AppendUtc(std::string& out) const;

  friend bool operator==(const DateTime&, const DateTime&) = default;
  friend auto operator<=>(const DateTime&, const DateTime&) = default;
};

// Reads a date-time text in the forms an SQLite date-time column may hold:
//   "2006-01-02 15:04:05.999999999 -0700 MST" (fraction optional);
//   after dropping one trailing "Z": date, blank or "T", time to the second
//   with up to nine fraction digits, and an optional "+hh:mm"/"-hh:mm";
//   date, blank or "T", hours and minutes;
//   the date alone.
// Forms without an offset are UTC. Any other text is an error.
Result<DateTime> ParseSQLiteDateTime(std::string_view text);

enum class ValueKind { kNull, kInt64, kUint64, kBool, kDouble, kText, kBytes, kDateTime };

class Value {
 public:
  Value() = default;  // NULL
  static Value Null() { return Value(); }
  static Value Int64(int64_t v);
  static Value Uint64(uint64_t v);
  static Value Bool(bool v);
  static Value Double(double v);
  static Value Text(std::string v);
  static Value Bytes(std::string v);
  static Value Time(DateTime v);

  // In-place forms of the factories that keep the string's storage for the
  // next value (rows read one after another into the same Row).
  void SetNull() { reset(ValueKind::kNull); }
  void SetInt64(int64_t v) {
    reset(ValueKind::kInt64);
    i64_ = v;
  }
  void SetDouble(double v) {
    reset(ValueKind::kDouble);
    f64_ = v;
  }
  void SetText(std::string_view v) {
    reset(ValueKind::kText);
    str_.assign(v);
  }
  void SetBytes(std::string_view v) {
    reset(ValueKind::kBytes);
    str_.assign(v);
  }
  void SetTime(DateTime v) {
    reset(ValueKind::kDateTime);
    time_ = v;
  }

  ValueKind kind() const { return kind_; }
  bool is_null() const { return kind_ == ValueKind::kNull; }

  // Accessors for the matching kind; calling one for another kind returns a
  // zero value (never undefined behaviour).
  int64_t int64() const { return kind_ == ValueKind::kInt64 ? i64_ : 0; }
  uint64_t uint64() const { return kind_ == ValueKind::kUint64 ? u64_ : 0; }
  bool boolean() const { return kind_ == ValueKind::kBool && u64_ != 0; }
  double float64() const { return kind_ == ValueKind::kDouble ? f64_ : 0; }
  // The characters of kText or the bytes of kBytes; empty otherwise.
  const std::string& str() const { return str_; }
  DateTime time() const { return kind_ == ValueKind::kDateTime ? time_ : DateTime{}; }

  // The name of the value's type, for messages like "unsupported ... %T":
  // "null", "int64", "uint64", "bool", "float64", "text", "bytes", "datetime".
  std::string_view TypeName() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  void reset(ValueKind kind) {
    kind_ = kind;
    i64_ = 0;
    u64_ = 0;
    f64_ = 0;
    str_.clear();
    time_ = DateTime{};
  }

  ValueKind kind_ = ValueKind::kNull;
  int64_t i64_ = 0;
  uint64_t u64_ = 0;
  double f64_ = 0;
  std::string str_;
  DateTime time_;
};

using Row = std::vector<Value>;
using Params = std::vector<Value>;

std::string_view KindName(ValueKind kind);

}  // namespace pexo::database
