# The device sample on the stand-in prototypes, in process through the
# agent's init with the device manager's device.
zq_add_gtest(kalvex_prototype
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/prototype_test.cpp ${PROJECT_SOURCE_DIR}/tools/m4r_run/SampleModel.cpp
  DEPS zq_runtime_agent zq_stand_in_platform zq_model_writer zq_test_support
  LABELS kalvex threaded)
target_include_directories(kalvex_prototype PRIVATE ${PROJECT_SOURCE_DIR}/tools/m4r_run)
