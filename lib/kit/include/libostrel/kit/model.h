// Model: a device's behaviour as a C++ object, and Callbacks, the same built from lambdas.
#pragma once

#include <libostrel/libostrel.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace libostrel::kit {

/// The configuration-space image as on_registered receives it, with the device lock held.
using ConfigImage = std::span<uint8_t, LIBOSTREL_CONFIG_SPACE_SIZE>;

class Model;
namespace detail {
// Where a device finds its model; shared by the device and (weakly) the model.
using ModelSlot = std::atomic<Model*>;
}  // namespace detail

/// Override what the device needs. Every member runs on a thread of HDV's (or, for OnRegistered
/// and OnUnregistered, on the thread that registers or deletes the device) and may throw: the kit
/// catches the exception, counts it (Device::exceptions_caught) and answers as the library would
/// for a callback that did nothing. A model serves one device at a time. Destroying the model
/// detaches it, so a Device deleted after its model calls nothing of it (its OnUnregistered does
/// not run then); a model must still not be destroyed while HDV can call the device.
class Model {
 public:
  Model() = default;
  /// A copy serves no device until it is registered itself.
  Model(const Model&) {}
  /// Assignment keeps the device this model serves, if any.
  Model& operator=(const Model&) { return *this; }
  virtual ~Model() {
    if (const std::shared_ptr<detail::ModelSlot> slot = slot_.lock()) {
      Model* self = this;
      slot->compare_exchange_strong(self, nullptr);
    }
  }

  /// Right after HDV accepted the device, with the device lock held: edit the image in place here
  /// (the span is valid during the call only). No export of the same device may wait on another
  /// thread from here.
  virtual void OnRegistered(ConfigImage image) { (void)image; }
  /// While the device is being deleted: after its regions ended, before its memory is freed.
  virtual void OnUnregistered() {}
  /// The VM is about to run the device's function.
  virtual void OnStart() {}
  /// The VM has stopped running it.
  virtual void OnStop() {}
  /// Once in the device's life, before its first intercepted write is forwarded.
  virtual void OnFirstWrite() {}
  /// An intercepted guest read: fill data (1 to 8 bytes). The kit fills it with all ones first,
  /// so bytes left alone read as a bus answers for nothing there.
  virtual void OnRead(uint8_t bar, uint64_t offset, std::span<uint8_t> data) {
    (void)bar, (void)offset, (void)data;
  }
  /// An intercepted guest write of data.size() bytes.
  virtual void OnWrite(uint8_t bar, uint64_t offset, std::span<const uint8_t> data) {
    (void)bar, (void)offset, (void)data;
  }

 private:
  friend class Device;
  std::weak_ptr<detail::ModelSlot> slot_;
};

/// A Model whose members call the lambdas set here; an unset one does nothing.
struct Callbacks final : Model {
  std::function<void(ConfigImage)> registered;  ///< OnRegistered
  std::function<void()> unregistered;           ///< OnUnregistered
  std::function<void()> start;                  ///< OnStart
  std::function<void()> stop;                   ///< OnStop
  std::function<void()> first_write;            ///< OnFirstWrite
  std::function<void(uint8_t bar, uint64_t offset, std::span<uint8_t> data)> read;         ///< OnRead
  std::function<void(uint8_t bar, uint64_t offset, std::span<const uint8_t> data)> write;  ///< OnWrite

  void OnRegistered(ConfigImage image) override {
    if (registered) registered(image);
  }
  void OnUnregistered() override {
    if (unregistered) unregistered();
  }
  void OnStart() override {
    if (start) start();
  }
  void OnStop() override {
    if (stop) stop();
  }
  void OnFirstWrite() override {
    if (first_write) first_write();
  }
  void OnRead(uint8_t bar, uint64_t offset, std::span<uint8_t> data) override {
    if (read) read(bar, offset, data);
  }
  void OnWrite(uint8_t bar, uint64_t offset, std::span<const uint8_t> data) override {
    if (write) write(bar, offset, data);
  }
};

}  // namespace libostrel::kit
