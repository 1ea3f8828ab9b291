# The guest's part: busybox sh, run by libostrel-guest as the body of /init, in each boot.
echo "guest: PCI functions: $(cat /sys/bus/pci/devices/*/vendor | tr '\n' ' ')"
/bin/scratch_probe
status=$?
# The probe's first boot asks for a reboot (QEMU resets instead of ending: run.sh's -action).
if [ "$status" -eq 10 ]; then
  echo "guest: rebooting"
  reboot -f
  sleep 60
fi
exit "$status"
