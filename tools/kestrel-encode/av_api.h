// The parts of libavformat, libavcodec and libavutil the container writer
// uses, loaded on first use. Linked in, they would bring in a hundred-odd
// libraries and tens of megabytes at every start, even for raw output that
// needs none of them; loaded when a container is first asked for, they cost
// only the runs that use them. The installed headers give the types; the
// library majors they name are the ones loaded, so the layouts agree.
#ifndef KESTREL_TOOLS_AV_API_H
#define KESTREL_TOOLS_AV_API_H

#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

#define KESTREL_AV_FUNCTIONS(X)               \
  X(avformat, avformat_alloc_output_context2) \
  X(avformat, avformat_free_context)          \
  X(avformat, avformat_new_stream)            \
  X(avformat, avformat_version)               \
  X(avformat, avformat_write_header)          \
  X(avformat, av_write_frame)                 \
  X(avformat, av_write_trailer)               \
  X(avformat, avio_alloc_context)             \
  X(avformat, avio_context_free)              \
  X(avformat, avio_flush)                     \
  X(avcodec, av_packet_alloc)                 \
  X(avcodec, av_packet_free)                  \
  X(avcodec, av_packet_unref)                 \
  X(avcodec, avcodec_version)                 \
  X(avutil, av_dict_free)                     \
  X(avutil, av_dict_set)                      \
  X(avutil, av_free)                          \
  X(avutil, av_freep)                         \
  X(avutil, av_malloc)                        \
  X(avutil, av_mallocz)                       \
  X(avutil, av_reduce)                        \
  X(avutil, av_rescale_q)                     \
  X(avutil, av_strerror)

namespace kestrel_encode {

struct AvApi {
#define KESTREL_AV_MEMBER(library, name) decltype(&::name) name;
  KESTREL_AV_FUNCTIONS(KESTREL_AV_MEMBER)
#undef KESTREL_AV_MEMBER
};

// The loaded functions; null with the reason when a library or a function is
// missing. Loaded once, kept for the life of the process.
const AvApi* LoadAvApi(std::string* error);

}  // namespace kestrel_encode

#endif  // KESTREL_TOOLS_AV_API_H
