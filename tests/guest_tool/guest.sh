# The guest's part: busybox sh, run by libostrel-guest as the body of /init.
echo "guest: PCI functions: $(cat /sys/bus/pci/devices/*/vendor | tr '\n' ' ')"
/bin/scratch_probe
