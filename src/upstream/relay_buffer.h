#pragma once
// The buffer one direction of a body is relayed through: the connection's
// own small piece, and for a long body larger pieces in pages of its own.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace proxy {

// Pages mapped for one body and unmapped when it ends: the system has them
// back at once, where the allocator would keep freed blocks this large
// resident for the next time.
class MappedPages {
 public:
  // Empty (null data) when the pages cannot be had.
  explicit MappedPages(size_t bytes);
  ~MappedPages();
  MappedPages(const MappedPages&) = delete;
  MappedPages& operator=(const MappedPages&) = delete;

  char* data() const { return static_cast<char*>(addr_); }
  size_t size() const { return size_; }

 private:
  void* addr_ = nullptr;
  size_t size_ = 0;
};

// Starts with the connection's own piece (kept connections hold no more than
// that). Once longAfter bytes have gone through it and a piece has come
// full, the body is long: its further pieces go through longBytes of pages
// of its own, given back when the buffer goes. Should the pages not be had,
// it stays with the small piece.
class RelayBuffer {
 public:
  RelayBuffer(char* own, size_t ownBytes, uint64_t longAfter, size_t longBytes)
      : data_(own), size_(ownBytes), longAfter_(longAfter), longBytes_(longBytes) {}
  RelayBuffer(const RelayBuffer&) = delete;
  RelayBuffer& operator=(const RelayBuffer&) = delete;

  char* data() const { return data_; }
  size_t size() const { return size_; }
  // After a piece of n bytes has gone through.
  void filled(size_t n);

 private:
  char* data_;
  size_t size_;
  uint64_t relayed_ = 0;
  uint64_t longAfter_;
  size_t longBytes_;
  std::optional<MappedPages> pages_;
};

}  // namespace proxy
