# cmake -DBUILD_DIR=... -DTARGET=... -DEXPECT=<regex> -P ExpectBuildFailure.cmake
# Passes when building TARGET fails with output matching EXPECT; fails when it builds, or fails otherwise.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(result EQUAL 0)
  message(FATAL_ERROR "${TARGET} built, but it must not")
endif()
if(NOT output MATCHES "${EXPECT}")
  message(FATAL_ERROR "${TARGET} failed, but not for the expected reason (${EXPECT}):\n${output}")
endif()
message(STATUS "${TARGET} fails to build, as it must")
