// The libcurl options of one image download, kept in one place so the download and the test of its
// redirect rule use the very same set.
#pragma once

#include <curl/curl.h>

#include "devices/firmware.h"

// Sets every option of an image download of url on handle (to be performed by web::perform): the write
// callback into context, the stall abort, the "proxy" and "download_limit" settings, TLS verification, and
// redirects that keep url's scheme (an https download never continues over http). errorBuffer holds
// CURL_ERROR_SIZE bytes and outlives the transfer.
void setImageTransferOptions(CURL* handle, const AString& url, Firmware::DownloadContext& context,
                             char* errorBuffer);
