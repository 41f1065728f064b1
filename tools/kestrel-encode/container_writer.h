// Frames into MP4, MOV, Matroska or MPEG-TS through libavformat, written
// through the tool's own output so the file rules hold for containers too.
//
// MP4 and MOV are written fragmented (a short index after the first GOP,
// then one fragment per GOP), so a recording that is cut short still plays
// up to its last key frame and the output never has to be read back; the
// index waits for the first GOP so that its edit list can start the
// presentation at the first frame's own time stamp despite the B-frame
// delay.
#ifndef KESTREL_TOOLS_CONTAINER_WRITER_H
#define KESTREL_TOOLS_CONTAINER_WRITER_H

#include <memory>
#include <string>

#include "tools/kestrel-encode/stream_writer.h"

namespace kestrel_encode {

std::unique_ptr<StreamWriter> MakeContainerWriter(Container container, const StreamInfo& info,
                                                  OutputSink& sink, std::string* error);

}  // namespace kestrel_encode

#endif  // KESTREL_TOOLS_CONTAINER_WRITER_H
