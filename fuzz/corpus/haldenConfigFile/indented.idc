<?xml version="1.0" encoding="UTF-8"?>
<Configurations active="Debug">
  <Configuration name="Debug">
    <ReplayVM val="/vms/c/c.qor"/>
    <MonitorName val="Mon"/>
  </Configuration>
</Configurations>
