// The host's side of the VT01 requests on an open USB device: vendor requests, the programming
// state, the BIOS text, and the info and status block reads with their copy rules.
#pragma once

#include "devices/usbdevice.h"
#include "devices/vt01block.h"

// A request without data stage (REQ_PROGRAM_MODE, REQ_IMAGE_DONE, REQ_REBOOT, REQ_SERVICE_RESET);
// libusb's result, -4 without a handle.
int vt01Command(USBDevice& device, VT01Request request, uint16_t value = 0, uint16_t index = 0);
// REQ_WORK with the payload as data stage; bytes sent or libusb's negative code.
int vt01SendWork(USBDevice& device, const uint8_t* payload, uint16_t length);
// Byte 0 of REQ_PROGRAM_STATE, or VT01_STATE_FAILED when the reply is not exactly 2 bytes.
uint8_t vt01ProgramState(USBDevice& device);
// The BIOS version text (bytes 8..63 up to a zero byte) into version; libusb's result.
int vt01BiosVersion(USBDevice& device, AString& version);
// Reads the info block; block changes only when exactly 128 bytes arrive. libusb's result.
int vt01ReadInfo(USBDevice& device, VT01Block& block);
// Reads the status block; whatever arrived (1 to 160 bytes) is copied over the start of block,
// a failed or empty read leaves it as it was. libusb's result.
int vt01ReadStatus(USBDevice& device, VT01Block& block);
