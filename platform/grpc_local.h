#pragma once
// gRPC settings for links over local sockets (named pipes).
//
// HTTP/2's bandwidth-delay probe sizes flow-control windows for long network
// paths; over a local socket it only costs: once a connection has carried a
// message, its timer keeps gRPC's timer thread waking about once a second
// for as long as the connection stays open, also at rest.
#include <grpcpp/support/channel_arguments.h>

namespace platform::grpc_local {

inline grpc::ChannelArguments channel_arguments() {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  return args;
}

}  // namespace platform::grpc_local
