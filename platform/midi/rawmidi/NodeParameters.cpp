/*
 * Fills the kernel's raw MIDI parameter and status structures and passes them through the Opener,
 * so that a test can answer or refuse each ioctl.
 */
#include "platform/midi/rawmidi/NodeParameters.h"

#include <sound/asound.h>
#include <sys/ioctl.h>

namespace orva::platform::midi::rawmidi {

void SetNodeParameters(Opener& opener, int fd, bool input) {
    snd_rawmidi_params params{};
    params.stream = input ? SNDRV_RAWMIDI_STREAM_INPUT : SNDRV_RAWMIDI_STREAM_OUTPUT;
    params.buffer_size = input ? kInputBufferBytes : kOutputBufferBytes;
    // With avail_min at 1, poll reports the node readable as soon as one byte is buffered.
    params.avail_min = 1;
    params.no_active_sensing = 1;
    // Refused (a terminal, or an older kernel): the defaults stay.
    [[maybe_unused]] const int answer = opener.ioctl(fd, SNDRV_RAWMIDI_IOCTL_PARAMS, &params);
}

size_t TakeInputOverruns(Opener& opener, int fd) {
    snd_rawmidi_status status{};
    status.stream = SNDRV_RAWMIDI_STREAM_INPUT;
    // A refused status ioctl counts as no loss.
    if (opener.ioctl(fd, SNDRV_RAWMIDI_IOCTL_STATUS, &status) != 0) return 0;
    return status.xruns;
}

}  // namespace orva::platform::midi::rawmidi
