# The NVMe example's sources by part, for its own build and for the fuzzer's and the benchmarks'
# (which build without the examples): the core, its binding to the kit, the scripted guest driver
# and the simulator's bus for it.
include(${CMAKE_CURRENT_LIST_DIR}/core/sources.cmake)
set(NVME_EXAMPLE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(NVME_DEVICE_SOURCES ${NVME_EXAMPLE_DIR}/device/nvme_device.cpp ${NVME_EXAMPLE_DIR}/device/kit_guest_port.cpp)
set(NVME_GUEST_SOURCES ${NVME_EXAMPLE_DIR}/guest/nvme_driver.cpp)
set(NVME_SIM_GUEST_SOURCES ${NVME_EXAMPLE_DIR}/guest/sim_guest_bus.cpp)
