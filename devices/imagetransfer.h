// The libcurl options of one image download, kept in one place so the download and the test of its
// redirect rule use the very same set.
#pragma once

#include <curl/curl.h>

#include <atomic>

#include "devices/firmware.h"

// Sets every option of an image download of url on handle: the write callback into context, the abort
// flag, the stall abort, the "proxy" and "download_limit" settings, TLS verification, and redirects
// that keep url's scheme (an https download never continues over http). errorBuffer holds
// CURL_ERROR_SIZE bytes and outlives the transfer.
void setImageTransferOptions(CURL* handle, const AString& url, Firmware::DownloadContext& context,
                             std::atomic<bool>& abort, char* errorBuffer);
