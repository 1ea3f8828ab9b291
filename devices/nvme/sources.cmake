# The NVMe controller's sources by part, for its own build and for the fuzzer's and the benchmarks'
# (which build without the devices): the core, the storage backends, its binding to the kit, the
# scripted guest driver and the simulator's bus for it. The public headers are in NVME_INCLUDE_DIR.
include(${CMAKE_CURRENT_LIST_DIR}/core/sources.cmake)
set(NVME_DEVICE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(NVME_INCLUDE_DIR ${NVME_DEVICE_DIR}/include)
set(NVME_BACKEND_SOURCES ${NVME_DEVICE_DIR}/backends/memory_backend.cpp ${NVME_DEVICE_DIR}/backends/file_backend.cpp
    ${NVME_DEVICE_DIR}/backends/threaded_backend.cpp)
# The file backend's asynchronous machinery, one file per operating system.
if(WIN32)
  list(APPEND NVME_BACKEND_SOURCES ${NVME_DEVICE_DIR}/backends/file_backend_windows.cpp)
else()
  list(APPEND NVME_BACKEND_SOURCES ${NVME_DEVICE_DIR}/backends/file_backend_linux.cpp)
endif()
set(NVME_DEVICE_SOURCES ${NVME_DEVICE_DIR}/device/nvme_device.cpp ${NVME_DEVICE_DIR}/device/nvme_function.cpp
    ${NVME_DEVICE_DIR}/device/kit_guest_port.cpp ${NVME_DEVICE_DIR}/device/function_reset_watch.cpp)
set(NVME_GUEST_SOURCES ${NVME_DEVICE_DIR}/guest/nvme_driver.cpp)
set(NVME_SIM_GUEST_SOURCES ${NVME_DEVICE_DIR}/guest/sim_guest_bus.cpp)
