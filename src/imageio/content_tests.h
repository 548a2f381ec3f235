// Content tests of format recognition, named in the format table. Each reads from the stream's current
// position and restores it.
#pragma once

#include "codecs/pcx/dcx.h" // IEDCXTryStream
#include "imagecore/stream.h"

namespace vellumor {

// The image pack's own stream frames (a tag padded with zeros, then the length of the data).
bool IsJFIFFrame(TStream& s);
bool IsPCX2Frame(TStream& s);
bool IsOldPCXFrame(TStream& s);
bool IsTIFFFrame(TStream& s);

bool IsGIFStream(TStream& s);
bool IsBMPStream(TStream& s);
bool IsPCXStream(TStream& s);
bool IsAVIStream(TStream& s);
// A TIFF that is not a camera negative.
bool IsPlainTIFFStream(TStream& s);
bool IsTIFFStream(TStream& s);
bool IsDNGStream(TStream& s);
bool IsHDPStream(TStream& s);
bool IsPNGStream(TStream& s);
bool IsDICOMStream(TStream& s);
bool IsICOStream(TStream& s);
bool IsCURStream(TStream& s);
bool IsTGAStream(TStream& s);
bool IsPXMStream(TStream& s);
bool IsJP2Stream(TStream& s);
bool IsJ2KStream(TStream& s);
bool IsWMFStream(TStream& s);
bool IsEMFStream(TStream& s);
bool IsPSDStream(TStream& s);
bool IsIEVStream(TStream& s);
bool IsLYRStream(TStream& s);
bool IsALLStream(TStream& s);
bool IsJPEGStream(TStream& s);
bool IsRAWStream(TStream& s);

} // namespace vellumor
