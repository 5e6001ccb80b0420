# Performance data over a real tree: counts switched on, printed into every
# process's log (also at output level 0) and collected.

add_executable(e2e_perf_front e2e_perf_front.cpp)
target_link_libraries(e2e_perf_front PRIVATE tavlo tavlo_internal)

tavlo_e2e_test(NAME e2e_perfdata
  COMMAND $<TARGET_FILE:e2e_perf_front> ${CMAKE_CURRENT_SOURCE_DIR}/topologies/flat4.top
          $<TARGET_FILE:e2e_back>
  ENV TVL_COMM_PATH=$<TARGET_FILE:tavlo_commnode> TAVLO_OUTPUT_LEVEL=0)
