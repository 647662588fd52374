#include "upstream/relay_buffer.h"

#include <sys/mman.h>

namespace proxy {

MappedPages::MappedPages(size_t bytes) {
  void* addr = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (addr == MAP_FAILED) return;
  addr_ = addr;
  size_ = bytes;
}

MappedPages::~MappedPages() {
  if (addr_ != nullptr) ::munmap(addr_, size_);
}

void RelayBuffer::filled(size_t n) {
  relayed_ += n;
  if (pages_ || n < size_ || relayed_ < longAfter_) return;
  pages_.emplace(longBytes_);
  // No pages to be had: the body goes on in small pieces (and the empty
  // mapping kept makes no second try for it).
  if (pages_->data() == nullptr) return;
  data_ = pages_->data();
  size_ = pages_->size();
}

}  // namespace proxy
