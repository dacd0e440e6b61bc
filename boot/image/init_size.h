// How much memory the image needs from its load address (the setup header's init_size).
//
// The protected-mode head moves the image so that it ends exactly at output + init_size; the
// decompressor then writes the kernel core from output upwards while reading the frame from the
// moved copy. zstd decodes in place safely when the frame ends at least its decompression
// margin above the end of the decoded data (zstd.h, ZSTD_decompressionMargin), which also keeps
// everything after the frame (code, data, heap, stack) clear of the output.
#pragma once
#include <kavon/ktl/types.h>

struct init_size_inputs {
    u64 needed_size;        // output area the kernel core needs (decompressed size and footprint)
    u64 decompressed_size;  // exact length of the decoded data
    u64 margin;             // zstd's in-place margin for the frame
    u64 image_memory_size;  // bytes of memory from _head to the end of the image
    u64 frame_end;          // offset from _head of the end of the zstd frame (before the trailer)
};

constexpr u64 init_size_for(const init_size_inputs &in)
{
    // Moved copy at output + init_size - image_memory_size; its frame ends frame_end above that.
    u64 in_place = in.decompressed_size + in.margin + in.image_memory_size - in.frame_end;
    u64 size = in.needed_size > in_place ? in.needed_size : in_place;
    if (size < in.image_memory_size)
        size = in.image_memory_size;
    return (size + 0xfff) & ~u64{0xfff};
}
