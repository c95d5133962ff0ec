# Request body collection and decoding, and the answers for bodies that are refused.
target_sources(stavora_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/body_decoder.cc
  ${CMAKE_CURRENT_LIST_DIR}/body_rejection.cc)
