# The window layer's display-free part (bridge script, delivery queue): used by the
# window library and by its tests, which also run in builds without the window.
include_guard(GLOBAL)
add_library(kestrimor_bridge STATIC ${CMAKE_SOURCE_DIR}/window/bridge.cpp)
target_link_libraries(kestrimor_bridge PUBLIC kestrimor_core)
