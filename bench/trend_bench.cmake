# The trend window's costs (bench/trend_bench.cpp): CPU with the trend open,
# memory with an hour of points, opening a day's recording.
add_executable(trend_bench ${CMAKE_CURRENT_LIST_DIR}/trend_bench.cpp)
target_link_libraries(trend_bench PRIVATE acmeter_ui acmeter_support Qt6::Test)
add_dependencies(trend_bench acmeter-sim)
