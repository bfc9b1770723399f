#!/bin/sh
# Runs in the test guest: the device-configuration client against the kernel's WireGuard.
# First with module loading switched off (the "wireguard" family is then absent), then with the
# module loaded.
echo /bin/false >/proc/sys/kernel/modprobe
wgctrl_kernel_check absent
absent=$?
echo /sbin/modprobe >/proc/sys/kernel/modprobe
modprobe wireguard && modprobe dummy || exit 1
wgctrl_kernel_check
present=$?
[ "$absent" -eq 0 ] && [ "$present" -eq 0 ]
