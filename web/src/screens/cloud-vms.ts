// Cloud VMs screen: the account's hosted VMs (refreshed on show and every 5 minutes), renaming
// one, and opening an SSH terminal on a running one with this device's registered key.
import { promptDialog } from "../lib/dialog";
import { invoke } from "../lib/api";
import { busy, clear, h } from "../lib/dom";
import { status } from "../lib/status";

export interface CloudVm {
  provider: string | null;
  vm_id: string | null;
  vm_name: string;
  display_name: string | null;
  region: string | null;
  size: string | null;
  os_image: string | null;
  public_ip: string | null;
  private_ip: string | null;
  status: string;
  ssh_username: string | null;
  domain: string | null;
  created_at: string | null;
}

export interface CloudVmAccess {
  vm_name: string;
  host_key_identity: string;
  ssh_private_key: string;
  ssh_public_key: string;
  ssh_username: string;
  public_ip: string;
}

/** The access reply is used only when it names the VM asked for and carries a VM host-key identity. */
export function accessUsable(a: CloudVmAccess, vmName: string): boolean {
  return a.vm_name === vmName && a.host_key_identity.startsWith('vm:"');
}

/** The VM's current address and key, checked to be the VM asked for. */
export async function fetchAccess(vm: CloudVm | { vm_name: string; display_name: string | null }): Promise<CloudVmAccess> {
  const a = await invoke<CloudVmAccess>("cloud_vm_ssh_access", { vmName: vm.vm_name });
  if (!accessUsable(a, vm.vm_name)) throw new Error(`The service answered for another VM than ${vm.display_name || vm.vm_name}; try again.`);
  return a;
}

export class CloudVmScreen {
  readonly el = h("div", { class: "kt-panel kt-cloud-vms" });
  private list = h("div", { class: "kt-list" });
  private err = h("p", { class: "kt-error", role: "alert" });
  private summary = h("p", { class: "kt-muted" });
  private timer: number | undefined;
  /** The VMs of the last listing, for the agent's tools. */
  vms: CloudVm[] = [];

  constructor(private readonly connect: (access: CloudVmAccess, label: string) => void) {
    const reload = h("button", { onclick: () => void this.load() }, "Reload");
    this.el.append(h("div", { class: "kt-toolbar" }, h("h2", {}, "Cloud VMs"), reload), this.err, this.summary, this.list);
  }

  start(): void {
    void this.load();
    this.timer ??= window.setInterval(() => void this.load(), 5 * 60 * 1000);
  }

  async load(): Promise<void> {
    try {
      const r = await invoke<{ instances: CloudVm[]; max_instances: number }>("cloud_vm_list");
      this.err.textContent = "";
      this.vms = r.instances;
      this.render(r.instances, r.max_instances);
    } catch (e) {
      this.err.textContent = status.error(e, "Loading the cloud VMs");
    }
  }

  private render(vms: CloudVm[], max: number): void {
    clear(this.list);
    this.summary.textContent = `${vms.length} of ${max} VMs`;
    if (!vms.length) this.list.append(h("p", { class: "kt-empty" }, "No cloud VMs on this account."));
    for (const vm of vms) {
      const label = vm.display_name || vm.vm_name;
      const open = h("button", { class: "kt-primary", disabled: vm.status !== "running" }, "Connect");
      open.addEventListener("click", () =>
        void busy(open, async () => {
          this.connect(await fetchAccess(vm), label);
        }, (e) => (this.err.textContent = status.error(e, `Connecting to ${label}`))),
      );
      const rename = h("button", {}, "Rename");
      rename.addEventListener("click", async () => {
        const name = await promptDialog(`Rename ${label}`, "Name", label, (v) => (v ? "" : "Enter a name."));
        if (!name || name === label) return;
        void busy(rename, async () => {
          const now = await invoke<string>("cloud_vm_set_display_name", { vmName: vm.vm_name, displayName: name });
          status.info(`Renamed to ${now}`);
          await this.load();
        }, (e) => (this.err.textContent = status.error(e, `Renaming ${label}`)));
      });
      this.list.append(
        h("div", { class: "kt-row", "data-vm-name": vm.vm_name },
          h("div", { class: "kt-row-main" },
            h("strong", {}, label),
            h("small", {}, [vm.status, vm.public_ip, vm.region, vm.size].filter(Boolean).join(" · ")),
          ),
          h("div", { class: "kt-row-actions" }, open, rename),
        ),
      );
    }
  }
}
