# Reads and changes the IPv4 settings of physical Ethernet adapters.
# Called with one request: version, operation and the operation's members.
param($Request)
Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
Remove-TypeData -TypeName System.Array -ErrorAction Ignore

function Fail([string]$Message) { throw $Message }

# A member of a decoded JSON object, or $null when absent.
function Get-Field([object]$Object, [string]$Name) {
  if ($null -eq $Object) { return $null }
  $property = $Object.PSObject.Properties[$Name]
  if ($null -eq $property) { return $null }
  return $property.Value
}

# Functions write their lists to the pipeline item by item; callers collect
# them with @(...).

# The objects a query finds; finding none is an empty list.
function Get-Objects([scriptblock]$Query) {
  try {
    return @(& $Query)
  } catch {
    if ($_.CategoryInfo.Category -eq 'ObjectNotFound') { return }
    throw
  }
}

# Items sorted by the ordinal order of a text key.
function Sort-Ordinal([object[]]$Items, [scriptblock]$Key) {
  if ($null -eq $Items -or $Items.Count -eq 0) { return }
  $list = [object[]]$Items.Clone()
  $keys = [string[]]@($list | ForEach-Object $Key)
  [Array]::Sort($keys, $list, [StringComparer]::Ordinal)
  return $list
}

function Get-PhysicalEthernet {
  return @(Get-NetAdapter -Physical -IncludeHidden | Where-Object { $_.NdisPhysicalMedium -eq 14 })
}

function Get-Identity($Adapter) {
  return [ordered]@{
    guid       = ([guid]$Adapter.InterfaceGuid).ToString('D').ToLowerInvariant()
    macAddress = ([string]$Adapter.MacAddress).ToLowerInvariant().Replace('-', ':')
    name       = [string]$Adapter.Name
    index      = [uint32]$Adapter.ifIndex
  }
}

function Resolve-Adapter($Identity) {
  $guid = [string](Get-Field $Identity 'guid')
  $found = @(Get-PhysicalEthernet | Where-Object { (Get-Identity $_).guid -ceq $guid })
  if ($found.Count -ne 1) { Fail 'Reviewed physical adapter is absent or ambiguous' }
  if ((Get-Identity $found[0]).macAddress -cne [string](Get-Field $Identity 'macAddress')) {
    Fail 'Physical adapter MAC changed'
  }
  return $found[0]
}

function Get-Addresses([uint32]$Index, [string]$Store) {
  return @(Get-Objects { Get-NetIPAddress -InterfaceIndex $Index -AddressFamily IPv4 -PolicyStore $Store })
}

function Get-DefaultRoutes([uint32]$Index, [string]$Store) {
  return @(Get-Objects {
      Get-NetRoute -InterfaceIndex $Index -AddressFamily IPv4 -DestinationPrefix '0.0.0.0/0' -PolicyStore $Store
    })
}

function Get-DnsClients([uint32]$Index) {
  return @(Get-Objects { Get-DnsClientServerAddress -InterfaceIndex $Index -AddressFamily IPv4 })
}

function Get-Snapshot($Adapter) {
  $identity = Get-Identity $Adapter
  $index = $identity.index
  $interfaces = @(Get-Objects { Get-NetIPInterface -InterfaceIndex $index -AddressFamily IPv4 })
  if ($interfaces.Count -ne 1) { Fail 'One local IPv4 interface required' }
  $interface = $interfaces[0]

  $active = @(Get-Addresses $index 'ActiveStore')
  $manualActive = @($active | Where-Object { $_.PrefixOrigin -eq 'Manual' })
  $manualPersistent = @(Get-Addresses $index 'PersistentStore' | Where-Object { $_.PrefixOrigin -eq 'Manual' })
  foreach ($stored in $manualPersistent) {
    $same = @($manualActive | Where-Object {
        $_.IPAddress -eq $stored.IPAddress -and $_.PrefixLength -eq $stored.PrefixLength -and
        $_.SkipAsSource -eq $stored.SkipAsSource })
    if ($same.Count -ne 1) { Fail 'Persistent IPv4 data not represented by the active interface; no overwrite' }
  }
  $manualAddresses = @(Sort-Ordinal $manualActive { $_.IPAddress } | ForEach-Object {
      $address = $_
      $stored = @($manualPersistent | Where-Object {
          $_.IPAddress -eq $address.IPAddress -and $_.PrefixLength -eq $address.PrefixLength })
      [ordered]@{
        address      = [string]$address.IPAddress
        prefix       = [int]$address.PrefixLength
        skipAsSource = [bool]$address.SkipAsSource
        persistent   = ($stored.Count -eq 1)
      }
    })

  $routes = @(Get-DefaultRoutes $index 'ActiveStore')
  foreach ($route in $routes) {
    if ($route.Protocol -ne 'NetMgmt' -and $route.Protocol -ne 'Dhcp') {
      Fail 'Unrepresented default route protocol; no overwrite'
    }
  }
  $manualRoutes = @($routes | Where-Object { $_.Protocol -eq 'NetMgmt' })
  $persistentRoutes = @(Get-DefaultRoutes $index 'PersistentStore' | Where-Object { $_.Protocol -eq 'NetMgmt' })
  foreach ($stored in $persistentRoutes) {
    $same = @($manualRoutes | Where-Object { $_.NextHop -eq $stored.NextHop -and $_.RouteMetric -eq $stored.RouteMetric })
    if ($same.Count -ne 1) { Fail 'Persistent default route not represented by the active interface; no overwrite' }
  }
  $manualDefaultRoutes = @(Sort-Ordinal $manualRoutes { $_.NextHop } | ForEach-Object {
      $route = $_
      $stored = @($persistentRoutes | Where-Object {
          $_.NextHop -eq $route.NextHop -and $_.RouteMetric -eq $route.RouteMetric })
      [ordered]@{
        gateway    = [string]$route.NextHop
        metric     = [uint32]$route.RouteMetric
        persistent = ($stored.Count -eq 1)
      }
    })

  $clients = @(Get-DnsClients $index)
  if ($clients.Count -ne 1) { Fail 'One IPv4 DNS client required' }
  $path = 'SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces\{' + $identity.guid + '}'
  $key = [Microsoft.Win32.Registry]::LocalMachine.OpenSubKey($path, $false)
  if ($null -eq $key) { Fail 'IPv4 DNS configuration source unavailable' }
  try {
    $nameServer = $key.GetValue('NameServer', $null, [Microsoft.Win32.RegistryValueOptions]::DoNotExpandEnvironmentNames)
  } finally {
    $key.Close()
  }
  $dnsAutomatic = $true
  $dns = @()
  if ($null -ne $nameServer) {
    if ($nameServer -isnot [string]) { Fail 'Unrepresented DNS override' }
    if ($nameServer.Trim().Length -gt 0) {
      $dnsAutomatic = $false
      $dns = @($nameServer.Trim() -split '[,\s]+' | Where-Object { $_ -ne '' })
    }
  }

  $activeGateway = ''
  $ordered = @(Sort-Ordinal $routes { $_.NextHop })
  $best = $null
  foreach ($route in $ordered) {
    if ($null -eq $best -or $route.RouteMetric -lt $best.RouteMetric) { $best = $route }
  }
  if ($null -ne $best) { $activeGateway = [string]$best.NextHop }

  return [ordered]@{
    adapter             = $identity
    physicalEthernet    = $true
    carrier             = ([int]$Adapter.MediaConnectState -eq 1)
    dhcp                = ([string]$interface.Dhcp -eq 'Enabled')
    ignoreDefaultRoutes = ([string]$interface.IgnoreDefaultRoutes -eq 'Enabled')
    dnsAutomatic        = $dnsAutomatic
    dns                 = [object[]]$dns
    manualAddresses     = [object[]]$manualAddresses
    manualDefaultRoutes = [object[]]$manualDefaultRoutes
    addresses           = [object[]]@($active | ForEach-Object { '{0}/{1}' -f $_.IPAddress, $_.PrefixLength })
    activeDns           = [object[]]@($clients[0].ServerAddresses | ForEach-Object { [string]$_ })
    activeGateway       = $activeGateway
  }
}

# The state an apply or a restore brings the adapter to.
function Get-Target([string]$Operation, $Adapter) {
  if ($Operation -eq 'restore') {
    $before = Get-Field $Request 'before'
    $identity = Get-Identity $Adapter
    $recorded = Get-Field $before 'adapter'
    if ([string](Get-Field $recorded 'guid') -cne $identity.guid -or
        [string](Get-Field $recorded 'macAddress') -cne $identity.macAddress) {
      Fail 'Restore checkpoint belongs to another physical adapter'
    }
    return @{
      dhcp                = [bool](Get-Field $before 'dhcp')
      ignoreDefaultRoutes = [bool](Get-Field $before 'ignoreDefaultRoutes')
      dnsAutomatic        = [bool](Get-Field $before 'dnsAutomatic')
      dns                 = @(Get-Field $before 'dns' | ForEach-Object { [string]$_ })
      addresses           = @(Get-Field $before 'manualAddresses' | ForEach-Object {
          @{ address = [string]$_.address; prefix = [int]$_.prefix; skipAsSource = [bool]$_.skipAsSource
             persistent = [bool]$_.persistent } })
      routes              = @(Get-Field $before 'manualDefaultRoutes' | ForEach-Object {
          @{ gateway = [string]$_.gateway; metric = [int]$_.metric; persistent = [bool]$_.persistent } })
    }
  }
  # A state the snapshot cannot represent stops the change here.
  $null = Get-Snapshot $Adapter
  $configuration = Get-Field $Request 'configuration'
  $manual = [string](Get-Field $configuration 'method') -eq 'manual'
  $defaultRoute = [bool](Get-Field $configuration 'defaultRoute')
  $dns = @(Get-Field $configuration 'dns' | ForEach-Object { [string]$_ })
  $target = @{
    dhcp                = -not $manual
    ignoreDefaultRoutes = -not $defaultRoute
    dnsAutomatic        = ($dns.Count -eq 0)
    dns                 = $dns
    addresses           = @()
    routes              = @()
  }
  if ($manual) {
    $target.addresses = @(@{ address = [string](Get-Field $configuration 'address')
        prefix = [int](Get-Field $configuration 'prefix'); skipAsSource = $false; persistent = $true })
    $gateway = [string](Get-Field $configuration 'gateway')
    if ($defaultRoute -and $gateway -ne '') {
      $target.routes = @(@{ gateway = $gateway; metric = 25; persistent = $true })
    }
  }
  return $target
}

function Set-Configuration([string]$Operation) {
  $system = [Security.Principal.WindowsIdentity]::GetCurrent().User.Value
  if ($system -ne 'S-1-5-18') { Fail 'Only the enrolled SYSTEM Manager may change IPv4 settings' }
  $identity = Get-Field $Request 'adapter'
  $adapter = Resolve-Adapter $identity
  $carrier = ([int]$adapter.MediaConnectState -eq 1)
  $target = Get-Target $Operation $adapter
  $index = [uint32]$adapter.ifIndex

  Set-NetIPInterface -InterfaceIndex $index -AddressFamily IPv4 -Dhcp Disabled
  $adapter = Resolve-Adapter $identity
  $index = [uint32]$adapter.ifIndex
  foreach ($store in @('PersistentStore', 'ActiveStore')) {
    Get-DefaultRoutes $index $store | Where-Object { $_.Protocol -eq 'NetMgmt' -or $_.Protocol -eq 'Dhcp' } |
      Remove-NetRoute -Confirm:$false
    Get-Addresses $index $store | Where-Object { $_.PrefixOrigin -eq 'Manual' -or $_.PrefixOrigin -eq 'Dhcp' } |
      Remove-NetIPAddress -Confirm:$false
  }
  $ignore = if ($target.ignoreDefaultRoutes) { 'Enabled' } else { 'Disabled' }
  Set-NetIPInterface -InterfaceIndex $index -AddressFamily IPv4 -IgnoreDefaultRoutes $ignore

  foreach ($address in $target.addresses) {
    $arguments = @{ InterfaceIndex = $index; AddressFamily = 'IPv4'; IPAddress = $address.address
      PrefixLength = [byte]$address.prefix; SkipAsSource = $address.skipAsSource }
    if (-not $address.persistent) { $arguments.PolicyStore = 'ActiveStore' }
    New-NetIPAddress @arguments | Out-Null
  }
  foreach ($route in $target.routes) {
    $arguments = @{ InterfaceIndex = $index; AddressFamily = 'IPv4'; DestinationPrefix = '0.0.0.0/0'
      NextHop = $route.gateway; RouteMetric = [uint16]$route.metric }
    if (-not $route.persistent) { $arguments.PolicyStore = 'ActiveStore' }
    New-NetRoute @arguments | Out-Null
  }

  if (@(Get-DnsClients $index).Count -ne 1) { Fail 'One IPv4 DNS client required before mutation' }
  if ($target.dnsAutomatic) {
    Set-DnsClientServerAddress -InterfaceIndex $index -ResetServerAddresses
  } else {
    Set-DnsClientServerAddress -InterfaceIndex $index -ServerAddresses ([string[]]$target.dns)
  }
  if ($target.dhcp) { Set-NetIPInterface -InterfaceIndex $index -AddressFamily IPv4 -Dhcp Enabled }

  if ($carrier -and -not $target.dhcp) {
    $deadline = [DateTime]::UtcNow.AddSeconds(10)
    while ($true) {
      $manual = @(Get-Addresses $index 'ActiveStore' | Where-Object { $_.PrefixOrigin -eq 'Manual' })
      if (@($manual | Where-Object { [string]$_.AddressState -eq 'Duplicate' }).Count -gt 0) {
        Fail 'Duplicate IPv4 address detected'
      }
      if (@($manual | Where-Object { [string]$_.AddressState -ne 'Preferred' }).Count -eq 0) { break }
      if ([DateTime]::UtcNow -ge $deadline) { Fail 'IPv4 duplicate-address detection not complete' }
      Start-Sleep -Milliseconds 100
    }
  }
  return Get-Snapshot (Resolve-Adapter $identity)
}

$operation = [string](Get-Field $Request 'operation')
$version = Get-Field $Request 'version'
if (-not ($version -is [int] -or $version -is [long]) -or $version -ne 1 -or
    @('list', 'snapshot', 'observe', 'apply', 'restore') -cnotcontains $operation) {
  Fail 'Fixed IPv4 operation required'
}

switch -CaseSensitive ($operation) {
  'list' {
    $adapters = @(Sort-Ordinal @(Get-PhysicalEthernet) { $_.Name })
    $reply = [ordered]@{ version = 1; interfaces = [object[]]@($adapters | ForEach-Object { Get-Snapshot $_ }) }
  }
  'snapshot' {
    $name = [string](Get-Field $Request 'interfaceName')
    $found = @(Get-PhysicalEthernet | Where-Object { $_.Name -ceq $name })
    if ($found.Count -ne 1) { Fail 'One exact physical Ethernet alias required' }
    $reply = [ordered]@{ version = 1; snapshot = Get-Snapshot $found[0] }
  }
  'observe' {
    $reply = [ordered]@{ version = 1; snapshot = Get-Snapshot (Resolve-Adapter (Get-Field $Request 'adapter')) }
  }
  default {
    $reply = [ordered]@{ version = 1; snapshot = Set-Configuration $operation }
  }
}

$text = ConvertTo-Json -InputObject $reply -Compress -Depth 12
$bytes = (New-Object Text.UTF8Encoding($false)).GetBytes($text)
$stdout = [Console]::OpenStandardOutput()
$stdout.Write($bytes, 0, $bytes.Length)
$stdout.Flush()
