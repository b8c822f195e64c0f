# quillory_add_proto(<target> <file.proto>): a static library with the C++
# protobuf and gRPC code generated from one .proto file.
function(quillory_add_proto target proto)
  get_filename_component(abs ${proto} ABSOLUTE)
  get_filename_component(dir ${abs} DIRECTORY)
  get_filename_component(stem ${abs} NAME_WE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/proto)
  file(MAKE_DIRECTORY ${out})
  set(srcs ${out}/${stem}.pb.cc ${out}/${stem}.grpc.pb.cc)
  set(hdrs ${out}/${stem}.pb.h ${out}/${stem}.grpc.pb.h)
  add_custom_command(
    OUTPUT ${srcs} ${hdrs}
    COMMAND protobuf::protoc
      --cpp_out=${out} --grpc_out=${out}
      --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>
      -I ${dir} ${abs}
    DEPENDS ${abs} protobuf::protoc gRPC::grpc_cpp_plugin
    COMMENT "protoc ${stem}.proto")
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} SYSTEM PUBLIC ${out})
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf gRPC::grpc++)
  target_compile_options(${target} PRIVATE -w)
endfunction()

# quillory_add_python_proto(<target> <file.proto>): the Python protobuf and
# gRPC code of one .proto file (<stem>_pb2.py, <stem>_pb2_grpc.py), generated
# into the current build folder for the test peers, as target <target>.
function(quillory_add_python_proto target proto)
  get_filename_component(abs ${proto} ABSOLUTE)
  get_filename_component(dir ${abs} DIRECTORY)
  get_filename_component(stem ${abs} NAME_WE)
  set(out ${CMAKE_CURRENT_BINARY_DIR})
  set(files ${out}/${stem}_pb2.py ${out}/${stem}_pb2_grpc.py)
  add_custom_command(
    OUTPUT ${files}
    COMMAND protobuf::protoc --python_out=${out} --grpc_python_out=${out}
      --plugin=protoc-gen-grpc_python=/usr/bin/grpc_python_plugin
      -I ${dir} ${abs}
    DEPENDS ${abs}
    COMMENT "protoc (python) ${stem}.proto")
  add_custom_target(${target} ALL DEPENDS ${files})
endfunction()
