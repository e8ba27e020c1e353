// Image files: the names an FPGA image may have and the checks of its file (id header, SHA-1 of the
// unpacked payload, the payload itself) that decide whether its bytes may reach a board.
#pragma once

#include <cstdint>

#include "vlib/astring.h"
#include "vlib/bytearray.h"

// An image file: the 16-character id in upper case, the SHA-1 of the unpacked payload, then the
// payload as ByteArray::compress writes it (4-byte big-endian length, then a zlib stream).
inline constexpr int IMAGE_ID_SIZE = 16;
inline constexpr int IMAGE_DIGEST_SIZE = 20;
inline constexpr int IMAGE_HEADER_SIZE = IMAGE_ID_SIZE + IMAGE_DIGEST_SIZE;

// Result of a full image check; the negative values are the codes the programmer logs.
enum class ImageCheck : int
{
    Ok = 0,
    Unreadable = -3, // the file cannot be read
    BadHeader = -2,  // the id header differs from the name, or the file is too short to hold one
    BadPayload = -4, // the payload does not unpack to its announced length or its digest differs
};

// True for exactly 16 hex digits (either case) followed by ".img": the only texts that may name an
// image file, so no text from outside becomes a path any other way.
bool isImageFileName(const AString& name);
// The path of the image in the firmware folder; empty when the name is not an image file name.
AString imagePath(const AString& name);

// The header part of checkImage alone: Ok when the name is an image file name, the file can hold a
// header and a payload, and the header holds the name's first 16 characters exactly; else BadHeader.
ImageCheck checkImageHeader(const ByteArray& file, const AString& name);
// Checks an image file's bytes against the name it is stored under: the header must hold the
// name's first 16 characters exactly (no case folding), the payload must unpack to its announced
// length within the unpacking cap and hash to the header's digest. On Ok, payload holds the
// unpacked bytes; otherwise it is empty.
ImageCheck checkImage(const ByteArray& file, const AString& name, ByteArray& payload);

// The bytes of an image file for an id and an unpacked payload (tools and tests write images with it).
ByteArray makeImage(const AString& id, const ByteArray& payload);
