// The table's CSV reader. The embedded file is trusted to be well formed, so
// the reader is strict rather than forgiving: any deviation means the file is
// not what the lookup expects, and an empty table (no exchange found) is a
// safer answer than a half-read one.
#include "exchanges/exchange_table.h"

namespace ixsentry {
namespace {

class StrictCSVReader {
 public:
  explicit StrictCSVReader(std::string_view text) : text_(text) {}

  // Every record, or nullopt at the first error.
  std::optional<std::vector<std::vector<std::string>>> readAll() {
    std::vector<std::vector<std::string>> records;
    size_t fieldsPerRecord = 0;
    while (at_ < text_.size()) {
      if (atLineEnd()) {  // a blank line
        skipLineEnd();
        continue;
      }
      auto record = readRecord();
      if (!record) return std::nullopt;
      if (records.empty())
        fieldsPerRecord = record->size();
      else if (record->size() != fieldsPerRecord)
        return std::nullopt;
      records.push_back(std::move(*record));
    }
    return records;
  }

 private:
  // A line end is a line feed, a carriage return before one, or a carriage
  // return that ends the text.
  bool atLineEnd() const {
    if (text_[at_] == '\n') return true;
    if (text_[at_] != '\r') return false;
    return at_ + 1 == text_.size() || text_[at_ + 1] == '\n';
  }
  void skipLineEnd() { at_ += text_[at_] == '\r' && at_ + 1 < text_.size() ? 2 : 1; }

  std::optional<std::vector<std::string>> readRecord() {
    std::vector<std::string> fields;
    for (;;) {
      std::string field;
      if (at_ < text_.size() && text_[at_] == '"') {
        if (!readQuotedField(field)) return std::nullopt;
      } else if (!readBareField(field)) {
        return std::nullopt;
      }
      fields.push_back(std::move(field));
      if (at_ == text_.size()) return fields;
      if (text_[at_] == ',') {
        ++at_;
        continue;
      }
      skipLineEnd();  // the field readers stop only at ",", a line end or the end
      return fields;
    }
  }

  // Up to the next separator or line end; a quotation mark inside is an error.
  bool readBareField(std::string& field) {
    const size_t start = at_;
    while (at_ < text_.size() && text_[at_] != ',' && !atLineEnd()) {
      if (text_[at_] == '"') return false;
      ++at_;
    }
    field.assign(text_.substr(start, at_ - start));
    return true;
  }

  // Between quotation marks; "" stands for one, separators and line breaks
  // are part of the field (a CR LF inside becomes LF). The closing mark must
  // be followed by a separator, a line end or the end of the text.
  bool readQuotedField(std::string& field) {
    ++at_;  // the opening mark
    for (;;) {
      if (at_ == text_.size()) return false;  // never closed
      const char c = text_[at_];
      if (c == '"') {
        if (at_ + 1 < text_.size() && text_[at_ + 1] == '"') {
          field.push_back('"');
          at_ += 2;
          continue;
        }
        ++at_;
        return at_ == text_.size() || text_[at_] == ',' || atLineEnd();
      }
      if (c == '\r' && at_ + 1 < text_.size() && text_[at_ + 1] == '\n') {
        ++at_;
        continue;
      }
      field.push_back(c);
      ++at_;
    }
  }

  std::string_view text_;
  size_t at_ = 0;
};

}  // namespace

std::vector<std::vector<std::string>> parsePrefixTableCSV(std::string_view csv) {
  auto records = StrictCSVReader(csv).readAll();
  if (!records) return {};
  return std::move(*records);
}

}  // namespace ixsentry
