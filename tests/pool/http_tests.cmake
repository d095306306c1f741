# HTTP/1.1 client tests: parser and request writer on strings, the client against real plain
# and TLS servers on 127.0.0.1 (hand-driven ones for replies that answer no request).
add_executable(qor_http_tests
    http_parser_test.cpp
    http_request_writer_test.cpp
)
target_link_libraries(qor_http_tests PRIVATE qor_pool qor_test_support GTest::gtest_main)
qor_discover_tests(qor_http_tests unit)

add_executable(qor_http_client_tests
    http_client_out_of_step_test.cpp
    http_client_test.cpp
    http_client_tls_test.cpp
)
target_link_libraries(qor_http_client_tests PRIVATE qor_pool qor_test_support GTest::gtest_main)
qor_discover_tests(qor_http_client_tests net)
