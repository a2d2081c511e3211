// Mounted volumes, for the leak roots' list of external volumes: the folder under which the
// system mounts removable volumes, the whole-disk device that holds a path, and whether its
// volume is mounted read-only. macOS lists /Volumes and reads statfs; this Linux build lists
// /media and finds the disk through /sys/dev/block.
#pragma once

#include <optional>
#include <string>

namespace varnox::platform {

// The folder whose entries are the mounted volumes.
std::string VolumesDir();

// The whole-disk device of the volume holding path: every partition of one disk gives the
// same name ("/dev/vda1" and "/dev/vda2" both "/dev/vda"). None for a volume that has no
// block device behind it (tmpfs, overlay, proc) or a path whose status cannot be read.
std::optional<std::string> DiskOf(const std::string& path);

// The volume holding path is mounted read-only; true as well when that cannot be told.
bool VolumeReadOnly(const std::string& path);

}  // namespace varnox::platform
