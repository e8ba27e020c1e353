/*
 * Checks the VT01 link's USB request helpers against a virtual board that can fail on purpose.
 * Info and status reads fill a VT01Block and return the byte count or a libusb error. A short,
 * empty, stalled or timed-out reply keeps the earlier bytes that did not arrive. The bios,
 * program-state and command helpers are also checked, including what each returns after the device
 * is closed.
 */
#include "devices/vt01link.h"
#include "tests/devices/usbfixture.h"

class VT01LinkTest : public UsbFixture
{
};

TEST_F(VT01LinkTest, InfoReadReplacesTheStoredBlockOnlyWhenWhole)
{
    auto board = plug();
    board->update([](BoardState& s) { s.algoIds = {13, 13, 0, 0}; });
    TestUsbDevice dev(find(*board));
    VT01Block block;
    // A whole info reply is 128 bytes. Two nonzero algorithm ids give two slots.
    EXPECT_EQ(128, vt01ReadInfo(dev, block));
    EXPECT_TRUE(block.genuine());
    uint8_t ids[VT01_MAX_SLOTS];
    EXPECT_EQ(2, block.slotIds(ids));

    // A 127-byte reply leaves the genuine copy in place, so its configuration is taken again.
    board->update([](BoardState& s) { s.algoIds = {7, 0, 0, 0}; });
    // A reply cut to 127 bytes still returns its length, but the block keeps the earlier genuine
    // contents, so slot 0 still reads 13 rather than the board's new 7.
    board->injectFault(REQ_STATUS, {FaultRule::Short, 127, 1});
    EXPECT_EQ(127, vt01ReadInfo(dev, block));
    EXPECT_EQ(2, block.slotIds(ids));
    EXPECT_EQ(13, ids[0]);

    // A whole reply with a changed signature replaces the block, and genuine() then turns false.
    // signatureText() reports both signature words.
    board->update([](BoardState& s) { s.signature1 = 0xBAD; });
    EXPECT_EQ(128, vt01ReadInfo(dev, block));
    EXPECT_FALSE(block.genuine());
    EXPECT_EQ("31305456:bad/21444e45", block.signatureText());

    // A stall returns LIBUSB_ERROR_PIPE and leaves the non-genuine block unchanged.
    board->injectFault(REQ_STATUS, {FaultRule::Stall, 0, 1});
    EXPECT_EQ(LIBUSB_ERROR_PIPE, vt01ReadInfo(dev, block));
    EXPECT_EQ("31305456:bad/21444e45", block.signatureText());
}

TEST_F(VT01LinkTest, StatusReadCopiesWhatArrived)
{
    auto board = plug();
    board->update([](BoardState& s) {
        s.progress = 5;
        s.nonce = 0x11111111;
        s.temperatureWord = 2444u << 4;
    });
    TestUsbDevice dev(find(*board));
    VT01Block block;
    // A full status reply is 160 bytes and matches the board's block byte for byte.
    EXPECT_EQ(160, vt01ReadStatus(dev, block));
    EXPECT_TRUE(block.bytes == board->block());

    // 40 bytes: the signature and version are fresh, sensors, progress and nonce keep their values.
    board->update([](BoardState& s) {
        s.versionMajor = 2;
        s.progress = 9;
        s.nonce = 0x22222222;
        s.temperatureWord = 2532u << 4;
    });
    board->injectFault(REQ_STATUS, {FaultRule::Short, 40, 1});
    EXPECT_EQ(40, vt01ReadStatus(dev, block));
    // The major version sits in the high byte of versionWord().
    EXPECT_EQ(2, block.versionWord() >> 8);
    EXPECT_EQ(5u, block.progress());
    EXPECT_EQ(0x11111111u, block.resultNonce());
    EXPECT_NEAR(27.56, block.temperature(), 0.01);

    // A failed or empty read leaves the stale but genuine copy.
    auto before = block.bytes;
    // A zero-length reply returns 0, and a timeout returns the libusb code; neither changes the
    // block.
    board->injectFault(REQ_STATUS, {FaultRule::Short, 0, 1});
    EXPECT_EQ(0, vt01ReadStatus(dev, block));
    board->injectFault(REQ_STATUS, {FaultRule::Timeout, 0, 1});
    EXPECT_EQ(LIBUSB_ERROR_TIMEOUT, vt01ReadStatus(dev, block));
    EXPECT_TRUE(before == block.bytes);
    EXPECT_TRUE(block.genuine());
}

TEST_F(VT01LinkTest, RequestHelpers)
{
    BoardIdentity id;
    id.bios = "0.0.4.14-with-a-long-build-tag-that-runs-to-the-end-of-64";
    auto board = plug(id);
    TestUsbDevice dev(find(*board));

    AString bios;
    // The call reports 64 bytes transferred, while the text keeps only the first 56 of the tag's
    // 57 characters.
    EXPECT_EQ(64, vt01BiosVersion(dev, bios));
    EXPECT_EQ(id.bios.substr(0, 56), bios);

    EXPECT_EQ(0, vt01ProgramState(dev));
    // A one-byte reply counts as a failed program state.
    board->injectFault(REQ_PROGRAM_STATE, {FaultRule::Short, 1, 1});
    EXPECT_EQ(VT01_STATE_FAILED, vt01ProgramState(dev));

    // The log is cleared so the only request it holds is the reboot.
    board->clearLog();
    EXPECT_EQ(0, vt01Command(dev, REQ_REBOOT, VT01_REBOOT_VALUE, VT01_REBOOT_INDEX));
    BoardLog log = board->log();
    ASSERT_EQ(1u, log.requests.size());
    EXPECT_EQ(0x77, log.requests[0].setup.requestType);
    EXPECT_EQ(0x13, log.requests[0].setup.value);
    EXPECT_EQ(0x11, log.requests[0].setup.index);
    EXPECT_EQ(1, log.reboots);

    // After close(), each helper fails without reaching the board: the state reads as failed, a
    // command returns NO_DEVICE and a status read returns 0.
    dev.close();
    EXPECT_EQ(VT01_STATE_FAILED, vt01ProgramState(dev));
    EXPECT_EQ(LIBUSB_ERROR_NO_DEVICE, vt01Command(dev, REQ_IMAGE_DONE));
    VT01Block block;
    EXPECT_EQ(0, vt01ReadStatus(dev, block));
}
