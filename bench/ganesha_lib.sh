# Sourced by the side-by-side NFS benchmarks: a free loopback port and an
# nfs-ganesha (Debian's, VFS backend, installed here if missing) serving
# $work/export over NFS v3/TCP on free ports of its own. The caller sets
# work and ganesha_pid= and kills ganesha_pid when done.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 20000))
    ss -Htln "sport = :$p" | grep -q . || { echo "$p"; return; }
  done
}

start_ganesha() {
  if ! command -v ganesha.nfsd >/dev/null || [[ ! -e /usr/lib/x86_64-linux-gnu/ganesha/libfsalvfs.so ]]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends nfs-ganesha nfs-ganesha-vfs rpcbind >/dev/null
  fi
  pgrep -x rpcbind >/dev/null || rpcbind
  ganesha_nfsport=$(free_port); ganesha_mntport=$(free_port)
  mkdir -p "$work/export"
  cat >"$work/ganesha.conf" <<CONF
NFS_CORE_PARAM {
  Protocols = 3;
  NFS_Port = $ganesha_nfsport;
  MNT_Port = $ganesha_mntport;
  Bind_addr = 127.0.0.1;
  Enable_NLM = false;
  Enable_RQUOTA = false;
}
NFSV4 { Graceless = true; }
EXPORT {
  Export_Id = 1;
  Path = $work/export;
  Pseudo = $work/export;
  Protocols = 3;
  Access_Type = RW;
  Squash = No_Root_Squash;
  Transports = TCP;
  SecType = sys;
  FSAL { Name = VFS; }
}
CONF
  ganesha.nfsd -F -f "$work/ganesha.conf" -L "$work/ganesha.log" -p "$work/ganesha.pid" -N NIV_WARN &
  ganesha_pid=$!
  for _ in $(seq 100); do ss -Htln "sport = :$ganesha_nfsport" | grep -q . && break; sleep 0.1; done
}

