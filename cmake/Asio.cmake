# `mesh_asio`: what every target that includes Boost.Asio or Beast needs, in one place.
add_library(mesh_asio INTERFACE)
target_link_libraries(mesh_asio INTERFACE Boost::headers Threads::Threads)
# Asio 1.74's coroutine header does not build as C++23 with g++ 12; nothing here uses it.
target_compile_definitions(mesh_asio INTERFACE BOOST_ASIO_DISABLE_CO_AWAIT)
# Asio's memory fences are invisible to ThreadSanitizer (g++ rejects them under -Werror); the
# scheduler's own locks already order the handlers, so the fences are left out there.
if(MESH_SANITIZE STREQUAL "thread")
  target_compile_definitions(mesh_asio INTERFACE BOOST_ASIO_DISABLE_FENCED_BLOCK)
endif()
# g++ 12 sees boost::optional inside Beast's HTTP parser as maybe uninitialized in sanitizer
# builds; a known false alarm in the library's headers.
target_compile_options(mesh_asio INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
