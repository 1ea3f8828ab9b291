# The controller core's sources, for the example's build and for the fuzzer's (which builds
# without the examples). The core depends on nothing but the C++ standard library.
set(NVME_CORE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(NVME_CORE_SOURCES
  ${NVME_CORE_DIR}/admin_commands.cpp
  ${NVME_CORE_DIR}/controller.cpp
  ${NVME_CORE_DIR}/features_logs.cpp
  ${NVME_CORE_DIR}/identify.cpp
  ${NVME_CORE_DIR}/io_commands.cpp
  ${NVME_CORE_DIR}/prp.cpp
  ${NVME_CORE_DIR}/queues.cpp
  ${NVME_CORE_DIR}/shadow_doorbells.cpp
  ${NVME_CORE_DIR}/storage_requests.cpp)
