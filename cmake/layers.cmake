# veltra_layer(NAME DIRS dir... DEPS target... [EXCLUDE file...])
# Builds one static library from the *.cc files of the given folders. A layer
# without sources yet becomes an interface library so its dependents still link.
function(veltra_layer name)
    cmake_parse_arguments(L "" "" "DIRS;DEPS;EXCLUDE" ${ARGN})
    set(sources "")
    foreach(dir IN LISTS L_DIRS)
        file(GLOB found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cc ${PROJECT_SOURCE_DIR}/${dir}/*.c)
        list(APPEND sources ${found})
    endforeach()
    foreach(skip IN LISTS L_EXCLUDE)
        list(REMOVE_ITEM sources ${PROJECT_SOURCE_DIR}/${skip})
    endforeach()
    if(sources)
        add_library(${name} STATIC ${sources})
        target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
        target_link_libraries(${name} PUBLIC ${L_DEPS})
    else()
        add_library(${name} INTERFACE)
        target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
        target_link_libraries(${name} INTERFACE ${L_DEPS})
    endif()
endfunction()

# veltra_tests(LAYER [LIBS target...] [ENV VAR=value...] [EXCLUDE regex...])
# One GoogleTest executable per layer from tests/<layer>/**/*_test.cc, registered with CTest.
# Files matching an EXCLUDE regex stay out (e.g. a folder the layer's CMakeLists builds itself).
# Sanitizer reports halt the test.
function(veltra_tests layer)
    cmake_parse_arguments(T "" "" "LIBS;ENV;EXCLUDE" ${ARGN})
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
    if(NOT sources)
        return()
    endif()
    file(GLOB_RECURSE helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
    foreach(pattern IN LISTS T_EXCLUDE)
        list(FILTER sources EXCLUDE REGEX "${pattern}")
        list(FILTER helpers EXCLUDE REGEX "${pattern}")
    endforeach()
    set(exe ${layer}_tests)
    add_executable(${exe} ${helpers})
    target_link_libraries(${exe} PRIVATE ${layer} testsupport ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${exe} PRIVATE
        VELTRA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        VELTRA_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data"
        VELTRA_BINARY_DIR="${PROJECT_BINARY_DIR}")
    gtest_discover_tests(${exe}
        DISCOVERY_TIMEOUT 60
        PROPERTIES ENVIRONMENT "${VELTRA_TEST_ENV};${T_ENV}" TIMEOUT 300)
endfunction()
