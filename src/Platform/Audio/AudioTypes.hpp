#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quillmere::audio {

// Result of an audio-server call: 0 for success, otherwise a code that says what failed. The
// PulseAudio layer returns the server's own error numbers; `unspecifiedError` and the other
// four-character codes below are this layer's own.
using Status = std::int32_t;
// An audio object: a device, a process or a tap. 0 names no object.
using ObjectId = std::uint32_t;

constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

inline constexpr Status noError = 0;
inline constexpr Status unspecifiedError = static_cast<Status>(fourCharCode("what"));
inline constexpr Status unknownObjectError = static_cast<Status>(fourCharCode("!obj"));
inline constexpr Status unknownPropertyError = static_cast<Status>(fourCharCode("who?"));
inline constexpr Status illegalOperationError = static_cast<Status>(fourCharCode("nope"));

// The layout of a stream of linear PCM samples.
struct StreamDescription {
    static constexpr std::uint32_t linearPCM = fourCharCode("lpcm");
    // Format flags: only the meanings this code reads.
    static constexpr std::uint32_t flagIsFloat = 1u << 0;
    static constexpr std::uint32_t flagIsBigEndian = 1u << 1;
    static constexpr std::uint32_t flagIsSignedInteger = 1u << 2;
    static constexpr std::uint32_t flagIsPacked = 1u << 3;
    static constexpr std::uint32_t flagIsNonInterleaved = 1u << 5;

    double sampleRate = 0;
    std::uint32_t formatId = 0;
    std::uint32_t formatFlags = 0;
    std::uint32_t bytesPerPacket = 0;
    std::uint32_t framesPerPacket = 0;
    std::uint32_t bytesPerFrame = 0;
    std::uint32_t channelsPerFrame = 0;
    std::uint32_t bitsPerChannel = 0;

    bool isInterleaved() const { return (formatFlags & flagIsNonInterleaved) == 0; }
    bool isFloat32() const {
        return formatId == linearPCM && (formatFlags & 0x7u) == flagIsFloat && bitsPerChannel == 32;
    }

    // Native-endian packed 32-bit float samples, interleaved.
    static StreamDescription float32(double sampleRate, std::uint32_t channels) {
        StreamDescription d;
        d.sampleRate = sampleRate;
        d.formatId = linearPCM;
        d.formatFlags = flagIsFloat | flagIsPacked;
        d.bytesPerPacket = 4 * channels;
        d.framesPerPacket = 1;
        d.bytesPerFrame = 4 * channels;
        d.channelsPerFrame = channels;
        d.bitsPerChannel = 32;
        return d;
    }
};

// One block of samples as a device hands it over; `data` is valid only during the call.
struct AudioBufferView {
    std::uint32_t numberChannels = 0;
    std::uint32_t byteSize = 0;
    const void* data = nullptr;
};

// The blocks of one input-procedure call: one interleaved block, or one block per channel.
struct AudioBufferListView {
    std::vector<AudioBufferView> buffers;
};

// A number of audio frames in the recorder's format that arrived together. `hostTime` is the
// monotonic clock (seconds) at the first frame.
struct AudioInputBlock {
    const float* samples = nullptr;
    std::uint32_t frames = 0;
    std::uint32_t channels = 0;
    double sampleRate = 0;
    bool interleaved = true;
    double hostTime = 0;
};

// A selectable microphone as the capture-device discovery sees it.
struct CaptureDevice {
    std::string uniqueId;
    std::string localizedName;
};

enum class MicrophoneAuthorization { notDetermined, restricted, denied, authorized };

// Scopes and element numbers of device properties.
enum class PropertyScope { global, input, output };
inline constexpr std::uint32_t mainElement = 0;

// Properties of the system object a listener can watch.
enum class SystemProperty { devices, defaultInputDevice, defaultOutputDevice };

// Device classes and transports as four-character codes.
inline constexpr std::uint32_t aggregateDeviceClass = fourCharCode("aagg");
inline constexpr std::uint32_t deviceClass = fourCharCode("adev");
inline constexpr std::uint32_t transportBuiltIn = fourCharCode("bltn");
inline constexpr std::uint32_t transportUSB = fourCharCode("usb ");
inline constexpr std::uint32_t transportBluetooth = fourCharCode("blue");
inline constexpr std::uint32_t transportBluetoothLE = fourCharCode("blea");
inline constexpr std::uint32_t transportAirPlay = fourCharCode("airp");
inline constexpr std::uint32_t transportAggregate = fourCharCode("grup");
inline constexpr std::uint32_t transportVirtual = fourCharCode("virt");

}  // namespace quillmere::audio
