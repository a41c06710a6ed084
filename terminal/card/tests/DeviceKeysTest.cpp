// Where the device keys come from and which key files are refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "terminal/FileSystem.h"
#include "terminal/TerminalException.h"
#include "terminal/card/DeviceKeys.h"
#include "testing/support/Raised.h"
#include "testing/support/TestKeyFile.h"

namespace Orv::Middleware::Terminal {
namespace {

using Testing::TestKeyFile;

using Testing::Raised;

// The expected pair comes from the test key table under "DevUser/" plus the key set's name. A
// loader that reads another section, or that swaps the encryption and the MAC key, fails for the
// set named in the trace.
TEST(DeviceKeysTest, EachKeySetLoadsItsOwnPair) {
    TestKeyFile keys;
    for (const char* keySet : TestKeyFile::KeySets) {
        SCOPED_TRACE(keySet);
        const DeviceKeyPair pair = LoadDevUserKeyPair(keySet);
        const auto expected = CardSim::TestKeys::Pair(std::string("DevUser/") + keySet);
        EXPECT_EQ(pair.encryptionKey.Get(), expected.ke);
        EXPECT_EQ(pair.macKey.Get(), expected.km);
    }
}

// The key file is read once, and again only when it changed; its protection is checked at every use.
TEST(DeviceKeysTest, TheKeyFileIsReadOnceUntilItChanges) {
    TestKeyFile keys;
    // Moves the access and modification times back by 60 seconds, so the reads counted below
    // concern a file whose times lie clearly in the past.
    const auto settle = [&keys] {  // a file that has not changed for a minute
        const std::time_t past = std::time(nullptr) - 60;
        const timespec times[2] = {{past, 0}, {past, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, keys.Path().c_str(), times, 0), 0);
    };
    settle();
    // The counter may already stand above zero from earlier tests in the same program, so the
    // checks compare with this starting value instead of with fixed numbers.
    const std::size_t before = DeviceKeyFileReadCount();
    const DeviceKeyPair first = LoadDevUserKeyPair("OrvEidCard");
    const DeviceKeyPair second = LoadDevUserKeyPair("OrvEidCard");
    EXPECT_EQ(DeviceKeyFileReadCount(), before + 1);
    EXPECT_EQ(second.encryptionKey.Get(), first.encryptionKey.Get());
    EXPECT_EQ(second.macKey.Get(), first.macKey.Get());

    // The second settle() often lands on the same whole second as the first, which gives old and
    // new content equal modification times. The change has to be noticed even then, so that time
    // alone can't be what the loader compares.
    keys.Write(
        "[OrvEidCard]\nDevUserEnc = 00112233445566778899AABBCCDDEEFF\n"
        "DevUserMac = FFEEDDCCBBAA99887766554433221100\n",
        0600);
    settle();
    const DeviceKeyPair changed = LoadDevUserKeyPair("OrvEidCard");
    // One read for the first content and one for the new content. The load that follows must leave
    // the count at two, because nothing changed in between.
    EXPECT_EQ(DeviceKeyFileReadCount(), before + 2);
    EXPECT_EQ(changed.encryptionKey.Get(), (ByteVector{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                                       0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}));
    LoadDevUserKeyPair("OrvEidCard");
    EXPECT_EQ(DeviceKeyFileReadCount(), before + 2);

    // chmod changes neither the content nor the modification time. The refusal therefore shows
    // that the mode is looked at even when the pair could be served from memory.
    ASSERT_EQ(::chmod(keys.Path().c_str(), 0644), 0);
    EXPECT_EQ(Raised([] { LoadDevUserKeyPair("OrvEidCard"); }).GetCode(), -11)
        << "a kept pair is not handed out from a file that is no longer protected";
}

// A missing entry and an unprotected file are told apart: an unknown section or name gives an
// empty optional, while a file with mode 0644 raises -11. The value keeps its inner blank, so
// "pass word" comes back as nine characters.
TEST(DeviceKeysTest, FurtherSecretsComeFromTheSameCheckedFile) {
    TestKeyFile keys;
    keys.Write("[Signer]\nTlsKeyPassword = pass word\n", 0600);
    const auto password = LoadKeyFileValue("Signer", "TlsKeyPassword");
    ASSERT_TRUE(password.has_value());
    EXPECT_EQ(std::string(password->Get().begin(), password->Get().end()), "pass word");
    EXPECT_FALSE(LoadKeyFileValue("Signer", "Other").has_value());
    EXPECT_FALSE(LoadKeyFileValue("Other", "TlsKeyPassword").has_value());
    keys.Write("[Signer]\nTlsKeyPassword = pass word\n", 0644);
    EXPECT_EQ(Raised([] { LoadKeyFileValue("Signer", "TlsKeyPassword"); }).GetCode(), -11);
}

TEST(DeviceKeysTest, UnsafeOrBrokenKeyFilesAreRefused) {
    TestKeyFile keys;
    const std::string good =
        "[OrvEidCard]\nDevUserEnc = 00112233445566778899AABBCCDDEEFF\n"
        "DevUserMac = FFEEDDCCBBAA99887766554433221100\n";
    struct Case {
        const char* what;
        std::string text;
        mode_t mode;
        const char* messagePart;
    };
    // The two mode cases use good text, so the mode alone can cause their refusal. In the content
    // cases the encryption key is judged before the MAC key: "DevUserMac = 00" is too short as
    // well, yet the message names DevUserEnc. The "not hex" value has the full 32 characters with
    // one X among them, so it fails on the digit and not on the length. A missing section is
    // reported as a missing DevUserEnc.
    const Case cases[] = {
        {"readable by others", good, 0644, "must not be readable or writable by others"},
        {"writable by its group", good, 0620, "must not be readable or writable by others"},
        {"no section", "[TovCorporateCard]\nDevUserEnc = 00\n", 0600, "DevUserEnc missing of [OrvEidCard]"},
        {"no MAC key", "[OrvEidCard]\nDevUserEnc = 00112233445566778899AABBCCDDEEFF\n", 0600,
         "DevUserMac missing"},
        {"not hex", "[OrvEidCard]\nDevUserEnc = 0011223344556677889XAABBCCDDEEFF\nDevUserMac = 00\n", 0600,
         "DevUserEnc is not hexadecimal"},
        {"short key", "[OrvEidCard]\nDevUserEnc = 0011\nDevUserMac = 00\n", 0600,
         "DevUserEnc must be 16 bytes"},
        {"malformed", "[OrvEidCard\nDevUserEnc = 00\n", 0600, "malformed at line 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        keys.Write(c.text, c.mode);
        const TerminalException e = Raised([] { LoadDevUserKeyPair("OrvEidCard"); });
        EXPECT_EQ(e.GetCode(), -11);
        EXPECT_NE(e.GetMessage().find(c.messagePart), std::string::npos) << e.GetMessage();
        // 00112233 is how the good key starts, and the value with the X starts the same way. A
        // message that quoted the rejected value would be caught here.
        EXPECT_EQ(e.GetMessage().find("00112233"), std::string::npos) << "no key bytes in messages";
    }

    // Good text and mode 0600 again, so that the owner is the one thing left to object to.
    keys.Write(good, 0600);
    // Giving a file to another user takes root rights, so this test has to run as root; without
    // them the assertion ends it here.
    ASSERT_EQ(::chown(keys.Path().c_str(), 65534, 65534), 0);
    // When the test itself runs as user 65534, the file is its own and the owner check has nothing
    // to refuse, so this part is skipped.
    if (::geteuid() != 65534) {
        const TerminalException e = Raised([] { LoadDevUserKeyPair("OrvEidCard"); });
        EXPECT_EQ(e.GetCode(), -11);
        EXPECT_NE(e.GetMessage().find("must be owned by root"), std::string::npos) << e.GetMessage();
    }

    std::filesystem::remove(keys.Path());
    const TerminalException missing = Raised([] { LoadDevUserKeyPair("OrvEidCard"); });
    EXPECT_EQ(missing.GetCode(), -11);
    EXPECT_NE(missing.GetMessage().find("cannot be opened"), std::string::npos) << missing.GetMessage();

    // The name is free because the file was removed above; create_symlink fails on an existing
    // one. The next test repeats this with a link to a valid key file and also checks the message.
    std::filesystem::create_symlink("/etc/hostname", keys.Path());
    EXPECT_EQ(Raised([] { LoadDevUserKeyPair("OrvEidCard"); }).GetCode(), -11) << "a link is not followed";
}

// Every reader of the key file refuses whatever is not a regular file in its place, and none waits for a FIFO
// to get a writer or reads a device. A read that blocks is let go (a writer opens the FIFO) and reported.
TEST(DeviceKeysTest, OnlyARegularFileIsReadByAnyReader) {
    TestKeyFile keys;
    const std::string target = keys.Folder() + "/target.ini";
    // The target is a copy of the valid key file, permissions included. When the link to it is
    // refused, the reason is the link and not what it points to.
    std::filesystem::copy_file(keys.Path(), target);
    struct Kind {
        const char* what;
        std::function<void()> make;  // puts it in the key file's place
        const char* messagePart;
    };
    // The texts differ by the stage that refuses: a link already fails at opening, while a FIFO
    // and a folder are turned down for their type.
    const Kind kinds[] = {
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(keys.Path().c_str(), 0600), 0); }, "is not a file"},
        {"folder", [&] { std::filesystem::create_directory(keys.Path()); }, "is not a file"},
        {"link to a protected file", [&] { std::filesystem::create_symlink(target, keys.Path()); },
         "cannot be opened"},
    };
    struct Reader {
        const char* what;
        std::function<void()> read;
    };
    const Reader readers[] = {
        {"device key pair", [] { LoadDevUserKeyPair("OrvEidCard"); }},
        {"further secret", [] { LoadKeyFileValue("Signer", "TlsKeyPassword"); }},
        {"deployment secret", [] { LoadDeploymentSecret("OrvEidCard", "DevPersoEnc"); }},
    };
    for (const Kind& kind : kinds) {
        for (const Reader& reader : readers) {
            SCOPED_TRACE(std::string(kind.what) + " read as " + reader.what);
            // mkfifo and create_symlink fail when the name exists, so the object of the previous
            // round goes first. For a link this removes the link and leaves the target; the folder
            // can go because it is empty.
            std::filesystem::remove(keys.Path());
            kind.make();
            // The read runs on its own thread so that this one can notice when it hangs. Capturing
            // the loop's reader by reference is fine because load.get() is called before the round
            // ends.
            auto load = std::async(std::launch::async, [&reader] { return Raised(reader.read); });
            while (load.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
                // Opening the FIFO for writing wakes a reader stuck in open, and closing it at
                // once gives that reader an end of file. O_NONBLOCK keeps this thread from getting
                // stuck itself when no reader is there.
                ADD_FAILURE() << "reading blocks";
                ::close(::open(keys.Path().c_str(), O_WRONLY | O_NONBLOCK));  // lets the blocked reader go
            }
            const TerminalException e = load.get();
            EXPECT_EQ(e.GetCode(), -11);
            EXPECT_NE(e.GetMessage().find(kind.messagePart), std::string::npos) << e.GetMessage();
        }
    }

    ::setenv(DeviceKeyFileEnvironmentVariable, "/dev/zero", 1);
    // /dev/zero never blocks but never ends either, so the type has to be checked before reading.
    // The path comes in through the environment variable, and the readers run without the watching
    // thread.
    for (const Reader& reader : readers) {
        SCOPED_TRACE(std::string("device read as ") + reader.what);
        const TerminalException device = Raised(reader.read);
        EXPECT_EQ(device.GetCode(), -11);
        EXPECT_NE(device.GetMessage().find("is not a file"), std::string::npos) << device.GetMessage();
    }
}

// The only test of this program that touches its module settings file, so no other test sees it.
TEST(DeviceKeysTest, KeyFileIsNamedByTheModuleSettingsUnlessTheEnvironmentOverridesIt) {
    ::unsetenv(DeviceKeyFileEnvironmentVariable);
    const std::string settings = GetModuleSettingsPath();
    std::filesystem::remove(settings);

    // With neither source set, the message must name both places where the path can be configured,
    // including the full path of the settings file.
    const TerminalException unset = Raised([] { GetDeviceKeyFilePath(); });
    EXPECT_EQ(unset.GetCode(), -11);
    EXPECT_EQ(unset.GetMessage(),
              "Device key file not configured: set DeviceKeyFile in section [SecureChannel] of " + settings +
                  " or the environment variable ORV_DEVICE_KEY_FILE.");

    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the next call looks for it. That call must see the new setting although the one before it
    // failed.
    std::ofstream(settings) << "[SecureChannel]\nDeviceKeyFile = /etc/orv/device-keys.ini\n";
    EXPECT_EQ(GetDeviceKeyFilePath(), "/etc/orv/device-keys.ini");
    ::setenv(DeviceKeyFileEnvironmentVariable, "/run/keys.ini", 1);
    // The settings file still names the other path at this point, so the result shows that the
    // environment wins.
    EXPECT_EQ(GetDeviceKeyFilePath(), "/run/keys.ini");

    ::unsetenv(DeviceKeyFileEnvironmentVariable);
    std::filesystem::remove(settings);
}

}  // namespace
}  // namespace Orv::Middleware::Terminal
