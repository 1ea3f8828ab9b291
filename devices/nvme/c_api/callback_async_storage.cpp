// CallbackAsyncStorage: the controller's requests as C submissions, their completions back as its.
#include "callback_async_storage.h"

#include <memory>
#include <new>

#include "request.h"
#include "storage_result.h"

namespace nvme::c_api {

namespace {

uint32_t ToOperation(StorageOperation operation) {
  switch (operation) {
    case StorageOperation::kRead: return LibOstrelNvmeOpRead;
    case StorageOperation::kWrite: return LibOstrelNvmeOpWrite;
    case StorageOperation::kFlush: return LibOstrelNvmeOpFlush;
    case StorageOperation::kWriteZeroes: return LibOstrelNvmeOpWriteZeroes;
    case StorageOperation::kDeallocate: return LibOstrelNvmeOpDeallocate;
  }
  return 0;
}

// The C view of one request, alive from its submission until the backend completes it.
class ForwardedRequest final : public LibOstrelNvmeRequest {
 public:
  explicit ForwardedRequest(StorageRequest& request)
      : io_{ToOperation(request.operation), request.fua ? uint32_t{LibOstrelNvmeWriteFua} : 0u, request.first_block,
            request.block_count, request.data.empty() ? nullptr : request.data.data()},
        request_(request) {}

  const LibOstrelNvmeIo* io() const { return &io_; }

  void Complete(LibOstrelNvmeResult result) noexcept override {
    StorageRequest& request = request_;
    delete this;  // before the controller hears of the end, after which the request may be reused
    request.Complete(ToStorageResult(result));
  }

 private:
  ~ForwardedRequest() = default;

  const LibOstrelNvmeIo io_;
  StorageRequest& request_;
};

}  // namespace

StorageProperties CallbackAsyncStorage::properties() const {
  StorageProperties properties;
  properties.block_size = table_.block_size;
  properties.block_count = table_.block_count;
  properties.volatile_write_cache = !HasProperty(table_, LibOstrelNvmeBackendDurableWrites);
  properties.honours_fua = HasProperty(table_, LibOstrelNvmeBackendHonoursFua);
  properties.write_zeroes = HasProperty(table_, LibOstrelNvmeBackendSubmitsWriteZeroes);
  properties.deallocate = HasProperty(table_, LibOstrelNvmeBackendSubmitsDeallocate);
  return properties;
}

void CallbackAsyncStorage::Submit(StorageRequest& request) {
  auto* forwarded = new (std::nothrow) ForwardedRequest(request);
  if (forwarded == nullptr) {
    request.Complete(StorageResult::kInternal);
    return;
  }
  const LibOstrelNvmeResult refused = table_.submit(table_.context, forwarded->io(), forwarded);
  // A refusal is the end of the request: the backend completes nothing it refused.
  if (refused != LibOstrelNvmeResultSuccess) forwarded->Complete(refused);
}

}  // namespace nvme::c_api
