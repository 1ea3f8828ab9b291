// PublishedRecord<Record>: a host's callback record published whole through one atomic pointer,
// so that a reader sees the callbacks and the context of one registration together.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace libostrel {

// Record is a plain, immutable aggregate with an empty value-initialised state and ==.
// Readers load one pointer and read the fields behind it: no lock, no write. A record that
// is replaced may still be read by an access that loaded it before, so every record ever
// published is kept until this object is destroyed, that is until the device is freed.
template <class Record>
class PublishedRecord {
 public:
  PublishedRecord() noexcept = default;
  PublishedRecord(const PublishedRecord&) = delete;
  PublishedRecord& operator=(const PublishedRecord&) = delete;

  // Never null: the empty record until something else is published.
  const Record& Current() const noexcept { return *current_.load(std::memory_order_acquire); }

  // Publishes a copy of record. A copy kept from an earlier publication with equal fields is
  // published again instead, so a host that switches between a few registrations does not
  // grow the device. False if a new copy cannot be allocated; the current record stays. Once
  // sealed, nothing is published and the answer is true.
  bool Publish(const Record& record) noexcept {
    std::lock_guard lock(publish_mutex_);
    if (sealed_) return true;
    if (record == kEmpty) return PublishKept(&kEmpty);
    for (const auto& kept : kept_) {
      if (*kept == record) return PublishKept(kept.get());
    }
    try {
      kept_.reserve(kept_.size() + 1);  // so the push below cannot throw after the copy is made
      kept_.push_back(std::make_unique<const Record>(record));
    } catch (...) {
      return false;
    }
    return PublishKept(kept_.back().get());
  }

  // Publishes the empty record: no callbacks, null context.
  void Clear() noexcept {
    std::lock_guard lock(publish_mutex_);
    if (!sealed_) PublishKept(&kEmpty);
  }
  // Publishes for good a record of static storage duration that the library itself owns: a
  // later Publish or Clear leaves it current and answers as if it had succeeded. Taken under
  // the publishers' mutex, so a publication that began before cannot land after it.
  void Seal(const Record& final_record) noexcept {
    std::lock_guard lock(publish_mutex_);
    sealed_ = true;
    PublishKept(&final_record);
  }

  static constexpr Record kEmpty{};

 private:
  bool PublishKept(const Record* record) noexcept {
    current_.store(record, std::memory_order_release);
    return true;
  }

  std::atomic<const Record*> current_{&kEmpty};
  std::mutex publish_mutex_;  // orders publishers on kept_ and sealed_; readers never take it
  std::vector<std::unique_ptr<const Record>> kept_;
  bool sealed_ = false;
};

}  // namespace libostrel
