#pragma once

// Saving and restoring the host side of the pipes: the service list (written before and after
// the pipes, so each service can keep global state) and one record per guest pipe. Order on save:
// pipeServicesPreSave, savePipeForGuest per pipe, pipeServicesPostSave; on load the same with the
// load entry points.
//
// Loads check every count and length against the bytes the stream holds: corrupt data fails the
// load with an error line and never allocates for what did not arrive.

#include <cstdint>

#include "base/MemStream.h"
#include "base/Stream.h"
#include "host-common/TavoroPipe.h"

namespace tavoro {

void pipeServicesPreSave(base::Stream* stream);
void pipeServicesPostSave(base::Stream* stream);
// The pre-load step also drops every queued notification and puts the waker in deferred mode
// for good. False when the section is corrupt: the entries read so far were delivered, every
// other service got a null stream.
bool pipeServicesPreLoad(base::Stream* stream);
bool pipeServicesPostLoad(base::Stream* stream);

void savePipeForGuest(TavoroPipe* pipe, base::Stream* stream);
// Null without a pipe. `forceClose` is set to 1 when a known service could not restore the pipe
// or the record is corrupt: the caller then closes the guest side.
TavoroPipe* loadPipeForGuest(base::Stream* stream, void* hwPipe, char* forceClose);
// The older record, whose blob starts with a 64-bit value and two bytes handed back unchanged.
TavoroPipe* loadPipeForGuestOldLayout(base::Stream* stream, void* hwPipe, uint64_t* value,
                                      unsigned char* byte1, unsigned char* byte2,
                                      char* forceClose);
// Reads the service flag and name; null for an unknown name or a corrupt record (then `corrupt`,
// when given, is set).
TavoroPipe::Service* loadServiceForPipe(base::Stream* stream, bool* corrupt = nullptr);
TavoroPipe* loadPipeFromStreamCommon(base::MemStream* stream, void* hwPipe,
                                     TavoroPipe::Service* service, char* forceClose);

}  // namespace tavoro
