# Vector paths of the 8-bit products against their scalar references.
zq_add_gtest(quant_products_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/quant_products_test.cpp
  DEPS zq_host_kernels
  TIMEOUT 300)
# Under emulation the whole program also runs on a CPU model with the
# dot-product extension and on one without it, so that both choices run and
# each model's choices are the expected ones.
if(CMAKE_CROSSCOMPILING_EMULATOR AND CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  foreach(run IN ITEMS "cortex-a76=NEON dot product,NEON,scalar" "cortex-a53=NEON,scalar")
    string(REPLACE "=" ";" parts "${run}")
    list(GET parts 0 model)
    list(GET parts 1 choices)
    add_test(NAME quant_products_test_${model} COMMAND quant_products_test)
    set_tests_properties(quant_products_test_${model} PROPERTIES
      ENVIRONMENT "QEMU_CPU=${model};ZQ_EXPECT_QUANT_CHOICES=${choices}"
      LABELS "all,host_kernels" TIMEOUT 300)
  endforeach()
endif()
